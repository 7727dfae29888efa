#include "console.hpp"

#include <fmt/format.h>

#include "tavrik-base/text.hpp"
#include "tavrik-base/utf8.hpp"
#include "format.hpp"
#include "session_lines.hpp"

namespace tavrik::connect {
namespace {

using namespace std::chrono_literals;
using format::printable;
using tavrik_pal::input::InputEvent;
using tavrik_pal::input::KeyState;
using tavrik_pal::input::KeyStroke;

constexpr auto kTurn = 200ms;
constexpr std::uint16_t kTab = 0x2B;
constexpr std::uint16_t kEnter = 0x28;

std::string labelled(std::string_view label, std::string_view value) {
  return format::labelled(label, value, format::kBannerColumn);
}

// The end of one wait: a turn from now, but never past the deadline.
Clock::time_point turn_end(Clock::time_point now, std::optional<Clock::time_point> deadline) {
  const Clock::time_point turn = now > Clock::time_point::max() - kTurn ? Clock::time_point::max() : now + kTurn;
  return deadline ? std::min(turn, *deadline) : turn;
}

// A key pressed and released, by its USB usage alone.
bool press(SessionLink& session, std::uint16_t usage) {
  for (const KeyState state : {KeyState::Down, KeyState::Up}) {
    KeyStroke stroke;
    stroke.usb = usage;
    stroke.state = state;
    if (!session.send_input(InputEvent{InputEvent::Key{stroke}})) return false;
  }
  return true;
}

// The lines of the events that only print.
struct EventLines {
  using E = ViewEvent;
  std::vector<std::string> operator()(const E::PeerRecording& e) const {
    if (e.on) return {fmt::format("  ** {} is RECORDING this session **", printable(e.by))};
    return {fmt::format("  {} stopped recording", printable(e.by))};
  }
  std::vector<std::string> operator()(const E::OwnRecording& e) const { return {"  recording to " + printable(e.text)}; }
  std::vector<std::string> operator()(const E::AwaitingConsent& e) const {
    return {fmt::format("  waiting for somebody at that computer to allow it ({}s) ...", e.seconds)};
  }
  std::vector<std::string> operator()(const E::PermissionsChanged& e) const {
    return {"  you may now: " + e.granted.describe()};
  }
  std::vector<std::string> operator()(const E::Chat& e) const {
    return {fmt::format("  [{}] {}", printable(e.from), printable(e.text))};
  }
  std::vector<std::string> operator()(const E::Transfer& e) const { return transfer_lines(e.event); }
  std::vector<std::string> operator()(const E::Tunnel& e) const { return tunnel_lines(e.event); }
  std::vector<std::string> operator()(const E::Notice& e) const {
    switch (e.code) {
      case 7:
        return {"  no picture: " + printable(e.text)};
      case 0:  // this side's own (the clipboard), or the detail of an access decision
      case 2:
      case 8:
        return {"  " + printable(e.text)};
      default:
        return {fmt::format("  host reported an error ({}): {}", e.code, printable(e.text))};
    }
  }
  // Dialing and TryingRelay print nothing; the console handles the others itself.
  std::vector<std::string> operator()(const auto&) const { return {}; }
};

}  // namespace

void sign_in(SessionLink& session, const std::optional<tavrik_session::secrets::Saved>& saved,
             const std::function<void(std::string_view)>& print) {
  const auto say = [&](std::string_view what) { print(labelled("sign-in", what)); };
  if (!saved) return say("nothing is saved for this machine");
  if (!saved->sign_in_password) {
    say("no sign-in password is saved for this machine");
    print(labelled("", "save one with:  tavrik saved os <machine>"));
    return;
  }
  if (saved->sign_in_name) {
    if (!session.send_input(InputEvent{InputEvent::Text{*saved->sign_in_name}})) {
      return say("the name could not be sent");
    }
    if (!press(session, kTab)) return say("tab could not be sent");
  }
  if (!session.send_input(InputEvent{InputEvent::Text{*saved->sign_in_password}})) {
    return say("the password could not be sent");
  }
  if (!press(session, kEnter)) return say("enter could not be sent");
  say("typed the saved name and password");
}

ConnectConsole::ConnectConsole(ConsoleOptions options, std::function<void(std::string_view)> print,
                               PasswordPrompt prompt)
    : options_(std::move(options)), print_(std::move(print)), prompt_(std::move(prompt)) {}

void ConnectConsole::print(const std::vector<std::string>& lines) const {
  for (const auto& line : lines) print_(line);
}

LoopEnd ConnectConsole::run(SessionLink& session, std::optional<Clock::time_point> deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (deadline && now >= *deadline) return {};
    send_chat(session);
    auto event = session.next_event(turn_end(now, deadline));
    if (!event) {
      // The session thread went without a last word. Nothing will ever arrive again, and waiting
      // on a closed channel returns at once: end here rather than spin until the deadline.
      if (event.error() == tavrik_base::RecvError::disconnected) return LoopEnd{{}, "the session ended"};
      continue;
    }
    if (auto end = handle(std::move(*event), session)) return std::move(*end);
  }
}

std::optional<LoopEnd> ConnectConsole::handle(ViewEvent event, SessionLink& session) {
  using E = ViewEvent;
  if (const auto* secured_event = event.as<E::Secured>()) {
    secured(secured_event->peer);
  } else if (const auto* wanted = event.as<E::PasswordWanted>()) {
    password_wanted(*wanted, session);
  } else if (const auto* refused = event.as<E::NotAuthorised>()) {
    return LoopEnd{refused->text, {}};
  } else if (const auto* connected_event = event.as<E::Connected>()) {
    connected(connected_event->info, session);
  } else if (const auto* list = event.as<E::Displays>()) {
    displays(*list);
  } else if (const auto* arrived = event.as<E::FrameArrived>()) {
    frame(*arrived, session);
  } else if (event.is<E::CursorArrived>()) {
    ++stats_.cursor_updates;
  } else if (const auto* ended = event.as<E::Ended>()) {
    return LoopEnd{{}, ended->reason ? printable(*ended->reason) : std::string("the host ended it")};
  } else if (const auto* failed = event.as<E::Failed>()) {
    return LoopEnd{failed->text, {}};
  } else {
    print(std::visit(EventLines{}, event.value));
  }
  return std::nullopt;
}

void ConnectConsole::send_chat(SessionLink& session) {
  if (!chat_) return;
  while (auto line = chat_.try_recv()) {
    if (auto sent = session.command(ViewCommand::Say{*line}); sent) {
      print_("  [you] " + printable(*line));
    } else {
      print_("  not sent: " + sent.error());
    }
  }
}

void ConnectConsole::secured(const tavrik_session::policy::PeerSummary& peer) {
  print({
      "SECURE",
      labelled("host", fmt::format("{} ({})", printable(peer.name), peer.short_id)),
      labelled("fingerprint", peer.fingerprint),
      labelled("words", peer.words + "   <- these must match what the other end shows"),
      labelled("encryption", "Noise XX, X25519, ChaCha20-Poly1305, SHA-256"),
  });
  if (!peer.verified) {
    print({
        "  NOTE: this machine was not checked against an identifier you gave, so",
        "        the words above are the only thing proving you reached the right",
        "        computer. Pass --expect <fingerprint> to have Tavrik check it for you.",
    });
  }
  print_("");
}

void ConnectConsole::password_wanted(const ViewEvent::PasswordWanted& wanted, SessionLink& session) {
  if (wanted.retry && !wanted.text.empty()) print_("  " + printable(wanted.text));
  const console::ReadLine read = prompt_(kPasswordQuestion);
  std::optional<std::string> password;
  if (read.kind == console::ReadLine::Kind::Line && tavrik_base::is_utf8(read.bytes)) {
    if (auto trimmed = tavrik_base::trim(read.bytes); !trimmed.empty()) password = std::string(trimmed);
  }
  // Kept for --save-password: a password typed here is the one that gets in.
  if (password) typed_password_ = password;
  session.submit_password(std::move(password));
}

void ConnectConsole::connected(const tavrik_session::view::SessionInfo& info, SessionLink& session) {
  if (options_.save_password) save_password(info.peer);
  print({
      "CONNECTED",
      labelled("address", printable(info.peer.address)),
      labelled("session", fmt::format("{:#x}", info.session_id)),
      labelled("carried by", info.peer.path),
      labelled("protocol", fmt::format("version {}", info.protocol_version)),
      labelled("you may", info.granted.describe()),
      "",
  });
  if (actions_done_) return;
  actions_done_ = true;
  first_actions(session);
}

void ConnectConsole::save_password(const tavrik_session::policy::PeerSummary& peer) {
  std::optional<std::string> password = typed_password_;
  if (!password) password = options_.password;
  if (!password && options_.saved) password = options_.saved->password;
  if (!password) {
    print_(labelled("password", "nothing to save: this machine let you in without one"));
    return;
  }
  auto kept = options_.keep_password ? options_.keep_password(peer.device_id, *password)
                                     : std::expected<void, std::string>(std::unexpected("nowhere to save it"));
  print_(labelled("password", kept ? std::string("saved for next time") : "not saved: " + kept.error()));
}

void ConnectConsole::first_actions(SessionLink& session) {
  if (options_.say) {
    if (auto said = session.command(ViewCommand::Say{*options_.say}); !said) print_("  chat not sent: " + said.error());
  }
  if (options_.ls) {
    if (auto asked = session.command(ViewCommand::Browse{*options_.ls}); !asked) {
      print_("  listing not asked for: " + asked.error());
    }
  }
  for (const auto& path : options_.send) {
    if (auto sent = session.command(ViewCommand::SendFile{path, options_.send_to.value_or("")}); !sent) {
      print_(fmt::format("  {} not sent: {}", path, sent.error()));
    }
  }
  for (const auto& path : options_.get) {
    if (auto fetched = session.command(ViewCommand::Fetch{path}); !fetched) {
      print_(fmt::format("  {} not fetched: {}", path, fetched.error()));
    }
  }
}

void ConnectConsole::displays(const ViewEvent::Displays& event) {
  if (displays_shown_) return;
  displays_shown_ = true;
  print_(fmt::format("HOST DISPLAYS ({})", event.displays.size()));
  for (const auto& display : event.displays) {
    const std::string id = printable(display.id);
    print_(format::display_line(format::DisplayRow{id, {}, display.bounds.x, display.bounds.y, display.bounds.width,
                                                   display.bounds.height, display.scale, display.is_primary}));
  }
  print_("");
}

void ConnectConsole::frame(const ViewEvent::FrameArrived& event, SessionLink& session) {
  if (auto refused = stats_.arrived(event.frame)) {
    print_("  decode failed: " + *refused);
    session.request_full_frame();
    return;
  }
  typing_step(session);
}

void ConnectConsole::typing_step(SessionLink& session) {
  if (typing_done_ || !stats_.decoder.complete()) return;
  if (options_.type_text) {
    typing_done_ = true;
    print_(fmt::format("  typing {} into the host", format::quote(*options_.type_text)));
    if (!session.send_input(InputEvent{InputEvent::Text{*options_.type_text}})) print_("  the text could not be sent");
  } else if (options_.sign_in) {
    typing_done_ = true;
    sign_in(session, options_.saved, print_);
  }
}

}  // namespace tavrik::connect
