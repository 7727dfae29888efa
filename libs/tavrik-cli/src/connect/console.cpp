#include "console.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "tavrik-base/text.hpp"
#include "tavrik-base/utf8.hpp"
#include "tavrik-net/transport.hpp"
#include "tavrik-session/transfer/transfers.hpp"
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

constexpr std::string_view kNeverLetIn = "the session ended before it was let in";

// Why a file whose bytes all went out was not sent, when `why` ("--seconds ran out") ended the
// session before the other machine confirmed it had kept the file: it may well have it whole, so
// nothing more is said than that the confirmation did not come.
std::string unconfirmed_by(std::string_view why) {
  constexpr std::string_view ended = "the session ended";
  static_assert(tavrik_session::transfer::unconfirmed_at_end.starts_with(ended));
  return std::string(why) + std::string(tavrik_session::transfer::unconfirmed_at_end.substr(ended.size()));
}
constexpr std::string_view kNoKeyboard = "the host does not let this machine use its keyboard and mouse";

// The chat's lines wait up to a bound; those typed past it are counted, not kept. A line longer
// than one message carries waits as a line feed and its length (no typed line holds a line feed),
// so that it is told as too long without its bytes being kept.
class ChatBound final : public tavrik_base::QueueRule<std::string> {
 public:
  explicit ChatBound(std::shared_ptr<std::atomic<std::uint64_t>> not_kept) : not_kept_(std::move(not_kept)) {}
  tavrik_base::Admit admit(std::string& line) override {
    if (line.size() > kChatBytes) line = fmt::format("\n{}", line.size());
    if (lines_ >= kHeldChatLines || bytes_ + line.size() > kHeldChatBytes) {
      not_kept_->fetch_add(1);
      return tavrik_base::Admit::absorb;
    }
    ++lines_;
    bytes_ += line.size();
    return tavrik_base::Admit::queue;
  }
  void taking(std::string& line) override {
    --lines_;
    bytes_ -= line.size();
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> not_kept_;
  std::size_t lines_ = 0;
  std::size_t bytes_ = 0;
};

// The length a line too long for one message stood for, as ChatBound keeps it.
std::optional<std::size_t> too_long_length(std::string_view line) {
  if (!line.starts_with('\n')) return std::nullopt;
  std::size_t length = 0;
  std::from_chars(line.data() + 1, line.data() + line.size(), length);
  return length;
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
    return with_superseded(e.superseded, tavrik_session::Unshown::recording,
                           e.on ? fmt::format("  ** {} is RECORDING this session **", printable(e.by))
                                : fmt::format("  {} stopped recording", printable(e.by)),
                           kPeer);
  }
  std::vector<std::string> operator()(const E::OwnRecording& e) const {
    if (e.stopped) return {"  the recording stopped: " + printable(e.text)};
    return {"  recording to " + printable(e.text)};
  }
  std::vector<std::string> operator()(const E::AwaitingConsent& e) const {
    return {fmt::format("  waiting for somebody at that computer to allow it ({}s) ...", e.seconds)};
  }
  std::vector<std::string> operator()(const E::PermissionsChanged& e) const {
    return with_superseded(e.superseded, tavrik_session::Unshown::permissions,
                           "  you may now: " + e.granted.describe(), kPeer);
  }
  std::vector<std::string> operator()(const E::Chat& e) const {
    return {fmt::format("  [{}] {}", printable(e.from), printable(e.text))};
  }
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
  std::vector<std::string> operator()(const E::NotShown& e) const { return {not_shown_line(e, kPeer)}; }
  // Dialing and TryingRelay print nothing; the console handles the others itself (Transfer too,
  // since it follows the files asked for).
  std::vector<std::string> operator()(const auto&) const { return {}; }

  static constexpr std::string_view kPeer = "the host";
};

// Lines the console had no time left to print as it ended, counted by what they were.
class Unprinted {
 public:
  void add(const ViewEvent& event) {
    using E = ViewEvent;
    using tavrik_session::Unshown;
    if (event.is<E::Chat>()) {
      count(Unshown::chat, 1);
    } else if (event.is<E::Notice>()) {
      count(Unshown::notices, 1);
    } else if (event.is<E::Transfer>()) {
      count(Unshown::files, 1);
    } else if (event.is<E::Tunnel>()) {
      count(Unshown::forwarding, 1);
    } else if (const auto* grant = event.as<E::PermissionsChanged>()) {
      count(Unshown::permissions, 1 + grant->superseded);
    } else if (const auto* recording = event.as<E::PeerRecording>()) {
      count(Unshown::recording, 1 + recording->superseded);
    } else if (const auto* marker = event.as<E::NotShown>()) {
      count(marker->what, marker->count);
    }
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> said;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      if (counts_[i] != 0) {
        said.push_back(not_shown_line({static_cast<tavrik_session::Unshown>(i), counts_[i]}, EventLines::kPeer));
      }
    }
    return said;
  }

 private:
  void count(tavrik_session::Unshown what, std::uint64_t n) { counts_[static_cast<std::size_t>(what)] += n; }
  std::array<std::uint64_t, static_cast<std::size_t>(tavrik_session::Unshown::recording) + 1> counts_{};
};

}  // namespace

std::pair<tavrik_base::Sender<std::string>, ChatLines> chat_channel() {
  auto not_kept = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [tx, rx] = tavrik_base::ruled_channel<std::string>(std::make_unique<ChatBound>(not_kept));
  return {std::move(tx), ChatLines{std::move(rx), std::move(not_kept)}};
}

std::optional<std::string> chat_too_long(std::string_view text) {
  if (text.size() <= kChatBytes) return std::nullopt;
  return fmt::format("it is {} bytes, and one chat message carries at most {}", text.size(), kChatBytes);
}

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

LoopEnd ConnectConsole::run(SessionLink& session, std::optional<Clock::duration> watch) {
  const auto ending = [&](LoopEnd end) {
    tell_unsent_chat();
    end.connected_at = connected_at_;
    end.lost = lost_.has_value();
    return end;
  };
  for (;;) {
    const auto now = Clock::now();
    // The watch counts from the moment the session is let in: waiting for the person at the other
    // machine, or for a password to be typed, is not watching.
    deadline_.reset();
    if (watch && connected_at_ && *watch <= Clock::time_point::max() - *connected_at_) {
      deadline_ = *connected_at_ + *watch;
    }
    if (deadline_ && now >= *deadline_) {
      cut_short("--seconds ran out");
      return ending({});
    }
    if (const int signal = stop_signal(); signal != 0) return ending(stopped(signal));
    send_chat(session);
    if (chat_input_ended_) {
      // Ctrl+D: what was typed before it has gone out.
      print_("  the chat's input ended, so the session ends");
      cut_short("the chat's input ended");
      return ending({});
    }
    auto event = session.next_event(turn_end(now, deadline_));
    if (!event) {
      // The session thread went without a last word. Nothing will ever arrive again, and waiting
      // on a closed channel returns at once: end here rather than spin until the deadline.
      if (event.error() == tavrik_base::RecvError::disconnected) {
        if (!connected_at_) return ending(LoopEnd{std::string(kNeverLetIn), {}, {}});
        lost_ = "the session ended without the other machine ending it";
        return ending(LoopEnd{{}, "the connection was lost: " + *lost_, {}});
      }
      continue;
    }
    if (auto end = handle(std::move(*event), session)) return ending(std::move(*end));
  }
}

LoopEnd ConnectConsole::stopped(int signal) {
  const std::string name = console::signal_name(signal);
  if (!connected_at_) return LoopEnd{fmt::format("stopped on {} before the session was let in", name), {}, {}};
  print_(fmt::format("  stopping on {}: ending the session in order (a second signal stops at once)", name));
  cut_short(name + " stopped the session");
  return {};
}

void ConnectConsole::finish(SessionLink& session, Clock::duration patience) {
  using E = ViewEvent;
  const auto until = Clock::now() + patience;
  // What a flood left waiting is not printed past the patience, only counted: the command ends
  // about when it was told to. What decides how the command ends is always told: the files asked
  // for, the answer to --ls, a recording that stopped, a port not forwarded, a history not written.
  Unprinted unprinted;
  while (auto event = session.next_event(until)) {
    const bool in_time = Clock::now() < until;
    if (const auto* moved = event->as<E::Transfer>()) {
      if (in_time || moved->request != 0) {
        transfer(*moved);
      } else {
        unprinted.add(*event);
      }
    } else if (const auto* failed = event->as<E::Failed>()) {
      // The history that could not be written comes last of all.
      print_("  " + printable(failed->text));
    } else if (event->is<E::FrameArrived>() || event->is<E::CursorArrived>()) {
      continue;
    } else if (in_time || undoes(*event)) {
      print_only(*event);
    } else {
      unprinted.add(*event);
    }
  }
  print(unprinted.lines());
}

void ConnectConsole::cut_short(std::string why) {
  cut_by_ = std::move(why);
  for (auto& r : requested_) {
    r.cut = r.state == Requested::State::Asked || r.state == Requested::State::Moving;
  }
}

bool ConnectConsole::undoes(const ViewEvent& event) {
  const auto* own = event.as<ViewEvent::OwnRecording>();
  const auto* tunnel = event.as<ViewEvent::Tunnel>();
  return (own && own->stopped) || (tunnel && tunnel->not_forwarded);
}

void ConnectConsole::print_only(const ViewEvent& event) {
  print(std::visit(EventLines{}, event.value));
  if (const auto* own = event.as<ViewEvent::OwnRecording>(); own && own->stopped) {
    undone_.push_back("the recording stopped: " + printable(own->text));
  } else if (const auto* tunnel = event.as<ViewEvent::Tunnel>(); tunnel && tunnel->not_forwarded) {
    const auto* notice = tunnel->event.as<tavrik_session::tunnel::TunnelEvent::TunnelNotice>();
    undone_.push_back(notice ? printable(notice->text) : std::string("a port could not be forwarded"));
  }
}

std::string ConnectConsole::not_listed() const {
  const std::string folder = options_.ls.value_or("");
  if (folder.empty()) return "the other machine's drives were not listed";
  return printable(folder) + " was not listed";
}

std::optional<std::string> ConnectConsole::unfinished() const {
  std::vector<std::string> lines = undone_;
  const std::string before = cut_by_ ? *cut_by_ + " before" : "the session ended before";
  if (listing_ == Listing::Asked) lines.push_back(fmt::format("{}: {} the answer came", not_listed(), before));
  if (options_.type_text && !typing_done_) {
    lines.push_back(fmt::format("the text was not typed: {} a whole picture arrived", before));
  }
  std::optional<std::string> undone;
  if (lines.empty()) {
    undone = incomplete_transfers();  // which names its files under a heading of its own
  } else {
    const auto files = transfer_failures();
    lines.insert(lines.end(), files.begin(), files.end());
    if (lines.size() == 1) {
      undone = lines.front();
    } else {
      undone = fmt::format("{} things asked for were not done:", lines.size());
      for (const auto& line : lines) *undone += "\n  " + line;
    }
  }
  // A session that was not ended by either side failed, whatever else it did.
  if (!lost_) return undone;
  std::string text = "the connection was lost: " + *lost_;
  if (undone) text += "\n" + *undone;
  return text;
}

std::optional<std::string> ConnectConsole::incomplete_transfers() const {
  const std::vector<std::string> lines = transfer_failures();
  if (lines.empty()) return std::nullopt;
  if (lines.size() == 1) return lines.front();
  std::string text = fmt::format("{} of the {} files asked for were not transferred:", lines.size(), requested_.size());
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

std::vector<std::string> ConnectConsole::transfer_failures() const {
  std::vector<std::string> lines;
  for (const auto& r : requested_) {
    if (r.state == Requested::State::Done) continue;
    std::string reason = r.reason;
    if (r.cut && cut_by_) {
      if (r.state == Requested::State::Failed && r.reason == tavrik_session::transfer::unconfirmed_at_end) {
        reason = unconfirmed_by(*cut_by_);
      } else {
        reason = *cut_by_ + (r.state == Requested::State::Asked ? " before it began" : " before it was complete");
      }
    } else if (r.state != Requested::State::Failed) {
      reason = "the session ended before it was complete";
    }
    // A reason that begins with the file's own path ("{path} could not be opened: …") names it once.
    if (reason.starts_with(r.path + " ")) reason = "it" + reason.substr(r.path.size());
    lines.push_back(fmt::format("{} was not {}: {}", r.path, r.sending ? "sent" : "fetched", printable(reason)));
  }
  return lines;
}

std::optional<LoopEnd> ConnectConsole::handle(ViewEvent event, SessionLink& session) {
  using E = ViewEvent;
  if (const auto* secured_event = event.as<E::Secured>()) {
    secured(secured_event->peer);
  } else if (const auto* wanted = event.as<E::PasswordWanted>()) {
    drop_held_chat();
    password_wanted(*wanted, session);
  } else if (const auto* refused = event.as<E::NotAuthorised>()) {
    return LoopEnd{refused->text, {}, {}};
  } else if (const auto* signed_in = event.as<E::SignedIn>()) {
    password_for_this_run_ = signed_in->password_for_this_run;
  } else if (const auto* connected_event = event.as<E::Connected>()) {
    connected(connected_event->info, session);
  } else if (const auto* list = event.as<E::Displays>()) {
    displays(*list);
  } else if (auto* arrived = event.as<E::FrameArrived>()) {
    frame(*arrived, session);
  } else if (const auto* cursor = event.as<E::CursorArrived>()) {
    painter_.stats().cursor_updates += cursor->count;
  } else if (const auto* moved = event.as<E::Transfer>()) {
    transfer(*moved);
  } else if (const auto* ended = event.as<E::Ended>()) {
    // A host that ends the session says goodbye; a link that stops without one was lost.
    if (ended->ended_by_peer()) return LoopEnd{{}, printable(*ended->reason), {}};
    lost_ = ended->reason ? printable(*ended->reason)
                          : std::string(relayed_ ? kRelayedConnectionLost : kConnectionLost);
    return LoopEnd{{}, "the connection was lost: " + *lost_, {}};
  } else if (const auto* failed = event.as<E::Failed>()) {
    return LoopEnd{failed->text, {}, {}};
  } else {
    if (const auto* notice = event.as<E::Notice>()) input_refused(*notice);
    if (const auto* grant = event.as<E::PermissionsChanged>()) granted_ = grant->granted;
    print_only(event);
  }
  return std::nullopt;
}

void ConnectConsole::send_chat(SessionLink& session) {
  // Until the session is up, typed lines wait in the chat's channel, which keeps a bounded few.
  if (!chat_.lines || !connected_at_) return;
  while (!chat_input_ended_) {
    if (!chat_in_hand_) {
      auto line = chat_.lines.try_recv();
      if (!line) {
        chat_input_ended_ = line.error() == tavrik_base::RecvError::disconnected;
        break;
      }
      if (tavrik_base::trim(*line).empty()) continue;  // spaces alone say nothing
      chat_in_hand_ = std::move(*line);
    }
    // The link has no room: the line is offered again next turn, and lines typed meanwhile wait
    // behind it in the channel, or are counted once it is full.
    if (!say(session, *chat_in_hand_)) break;
    chat_in_hand_.reset();
  }
}

bool ConnectConsole::say(SessionLink& session, const std::string& line) {
  if (auto length = too_long_length(line)) {
    print_(fmt::format("  not sent: it is {} bytes, and one chat message carries at most {}", *length, kChatBytes));
    return true;
  }
  if (auto refused = chat_too_long(line)) {
    print_("  not sent: " + *refused);
    return true;
  }
  auto offered = session.offer_chat(line);
  if (!offered) {
    print_("  not sent: " + offered.error());
    return true;
  }
  if (*offered == tavrik_session::view::ChatOffer::full) return false;
  print_("  [you] " + printable(line));
  return true;
}

void ConnectConsole::tell_unsent_chat() {
  if (!chat_.not_kept) return;
  // Those not kept, and those still waiting.
  const std::uint64_t unsent = chat_.not_kept->load() + chat_.lines.size() + (chat_in_hand_ ? 1 : 0);
  if (unsent == 0) return;
  print_(fmt::format("  {} {} not sent: they came faster than the session could send them",
                     tavrik_base::count_of(unsent, "typed chat line", "typed chat lines"),
                     tavrik_base::agreeing(unsent, "was", "were")));
}

void ConnectConsole::drop_held_chat() {
  // A password typed ahead of its question reaches the chat reader; it must never be sent.
  std::size_t n = std::exchange(chat_in_hand_, std::nullopt) ? 1 : 0;
  if (chat_.lines) {
    while (chat_.lines.try_recv()) ++n;
  }
  if (n == 0) return;
  print_(n == 1 ? std::string("  1 chat line typed before this question was not sent, in case it was the password")
                : fmt::format("  {} chat lines typed before this question were not sent, in case one was the password",
                              n));
}

void ConnectConsole::transfer(const ViewEvent::Transfer& event) {
  print(transfer_lines(event.event));
  using T = tavrik_session::transfer::TransferEvent;
  const auto* listing = event.event.as<T::Listing>();
  if (listing && event.request == kListingRequest && listing_ == Listing::Asked) {
    // The answer to --ls, which is the only listing this console asks for.
    listing_ = Listing::Answered;
    if (!listing->error.empty()) {
      undone_.push_back(fmt::format("{}: {}", not_listed(), printable(listing->error)));
    }
  }
  if (event.request == 0 || event.request > requested_.size()) return;
  auto& r = requested_[event.request - 1];
  if (event.event.is<T::Started>()) {
    r.state = Requested::State::Moving;
  } else if (event.event.is<T::Finished>()) {
    r.state = Requested::State::Done;
  } else if (const auto* failed = event.event.as<T::Failed>()) {
    r.state = Requested::State::Failed;
    r.reason = failed->error;
  }
}

void ConnectConsole::secured(const tavrik_session::policy::PeerSummary& peer) {
  // Reached by its address, the machine is known once it proves its key: what is saved for it
  // is used as for a machine reached by its digits (the session signs in with its password).
  const bool look_up = !saved_looked_up_ && !options_.saved && options_.saved_for;
  saved_looked_up_ = true;
  if (look_up) options_.saved = options_.saved_for(peer.device_id);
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
  if (look_up && options_.saved && options_.saved->password && !options_.password) {
    print_(labelled("password", "using the one saved for this machine"));
  }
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
  using tavrik_net::transport::path_text;
  using tavrik_net::transport::Route;
  granted_ = info.granted;
  relayed_ = info.peer.path == path_text(Route::RelayServer) || info.peer.path == path_text(Route::RelayNode);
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
  if (connected_at_) return;  // the actions are done once, at the first Connected
  connected_at_ = Clock::now();
  first_actions(session);  // chat lines typed meanwhile go out after them, at the next turn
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
  if (!kept) return print_(labelled("password", "not saved: " + kept.error()));
  if (!password_for_this_run_) return print_(labelled("password", "saved for next time"));
  // The only password that host offered is the one it made for this run of its own.
  print_(labelled("password", "saved, but it is the password that host made for this run only: it will not"));
  print_(labelled("", "work once that host stops"));
}

void ConnectConsole::first_actions(SessionLink& session) {
  if (options_.say) {
    std::expected<void, std::string> said;
    if (auto refused = chat_too_long(*options_.say)) {
      said = std::unexpected(std::move(*refused));
    } else if (auto offered = session.offer_chat(*options_.say); !offered) {
      said = std::unexpected(std::move(offered.error()));
    } else if (*offered == tavrik_session::view::ChatOffer::full) {
      said = std::unexpected(std::string("the host is not taking what this machine sends"));
    }
    if (!said) {
      print_("  chat not sent: " + said.error());
      undone_.push_back("the chat message was not sent: " + said.error());
    }
  }
  if (options_.ls) {
    if (auto asked = session.command(ViewCommand::Browse{*options_.ls, kListingRequest}); asked) {
      listing_ = Listing::Asked;
    } else {
      print_("  listing not asked for: " + asked.error());
      undone_.push_back(fmt::format("{}: {}", not_listed(), asked.error()));
    }
  }
  // Each file asked for is numbered, so that its events tell how it went.
  const auto ask = [&](bool sending, const std::string& path, ViewCommand command) {
    auto asked = session.command(std::move(command));
    if (asked) return;
    print_(fmt::format("  {} not {}: {}", path, sending ? "sent" : "fetched", asked.error()));
    requested_.back().state = Requested::State::Failed;
    requested_.back().reason = asked.error();
  };
  for (const auto& path : options_.send) {
    requested_.push_back(Requested{true, path, Requested::State::Asked, {}, false});
    ask(true, path, ViewCommand::SendFile{path, options_.send_to.value_or(""), requested_.size()});
  }
  for (const auto& path : options_.get) {
    requested_.push_back(Requested{false, path, Requested::State::Asked, {}, false});
    ask(false, path, ViewCommand::Fetch{path, requested_.size()});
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

void ConnectConsole::frame(ViewEvent::FrameArrived& event, SessionLink& session) {
  painter_.start(std::move(event.frame));
  for (;;) {
    const auto now = Clock::now();
    if (auto outcome = painter_.wait_until(turn_end(now, deadline_))) return painted(*outcome, session);
    // A picture slow to paint holds nothing up: the watch's end and a stop are looked at meanwhile,
    // and the loop sees them and ends. The picture still counts once it is painted.
    if ((deadline_ && Clock::now() >= *deadline_) || stop_signal() != 0) return;
  }
}

void ConnectConsole::painted(const Painter::Painted& outcome, SessionLink& session) {
  if (outcome.refused) {
    print_("  decode failed: " + *outcome.refused);
    session.request_full_frame();
    return;
  }
  typing_step(session);
}

const ConnectStats& ConnectConsole::stats() {
  (void)painter_.settle();
  return painter_.stats();
}

void ConnectConsole::typing_step(SessionLink& session) {
  if (typing_done_ || !painter_.stats().decoder.complete()) return;
  if (!options_.type_text && !options_.sign_in) return;
  typing_done_ = true;
  // Input the host does not allow would go nowhere: it is not sent, and the text not typed.
  const bool may_type = granted_.has(tavrik_proto::access::Permissions::INPUT);
  if (options_.type_text) {
    if (!may_type) {
      print_(fmt::format("  the text was not typed: {}", kNoKeyboard));
      undone_.push_back(fmt::format("the text was not typed: {}", kNoKeyboard));
      return;
    }
    print_(fmt::format("  typing {} into the host", format::quote(*options_.type_text)));
    type_text(session);
  } else if (!may_type) {
    print_(labelled("sign-in", fmt::format("nothing typed: {}", kNoKeyboard)));
  } else {
    sign_in(session, options_.saved, print_);
  }
}

void ConnectConsole::input_refused(const ViewEvent::Notice& notice) {
  // 5: input not permitted; 3: the host could not type it.
  if (!text_typed_ || (notice.code != 5 && notice.code != 3)) return;
  text_typed_ = false;  // said once
  undone_.push_back("the text was not typed: the host said: " + printable(notice.text));
}

void ConnectConsole::type_text(SessionLink& session) {
  // One typed text carries at most kTextBytes: a longer one goes as several, each cut between two
  // characters, in order.
  const std::string& given = *options_.type_text;
  const std::string text = tavrik_base::is_utf8(given) ? given : tavrik_base::utf8_lossy(given);
  const std::size_t total = tavrik_base::utf8_length(text);
  std::size_t typed = 0;
  std::string_view rest = text;
  bool refused = false;
  do {
    const std::string_view piece = tavrik_base::utf8_prefix(rest, kTextBytes);
    refused = !session.send_input(InputEvent{InputEvent::Text{std::string(piece)}});
    if (refused) break;
    text_typed_ = true;
    typed += tavrik_base::utf8_length(piece);
    rest.remove_prefix(piece.size());
  } while (!rest.empty());
  if (!refused) return;
  if (typed == 0) {
    print_("  the text could not be sent");
    undone_.push_back("the text was not typed: it could not be sent");
    return;
  }
  print_(fmt::format("  only the first {} of its {} characters could be sent", typed, total));
  undone_.push_back(fmt::format("only the first {} of the {} characters of the text were typed", typed, total));
}

}  // namespace tavrik::connect
