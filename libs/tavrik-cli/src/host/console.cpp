#include "console.hpp"

#include <fmt/format.h>

#include <csignal>

#include "tavrik-base/text.hpp"
#include "tavrik-base/utf8.hpp"
#include "format.hpp"
#include "network_lines.hpp"
#include "session_lines.hpp"

namespace tavrik::host {
namespace {

using namespace std::chrono_literals;
using format::printable;

constexpr auto kTurn = 250ms;
// While a question waits, its answer and its deadline are looked at this often.
constexpr auto kAnswerLook = 50ms;
constexpr auto kFollowEvery = 400ms;
constexpr Permissions kAll{Permissions::ALL};
constexpr Permissions kView{Permissions::VIEW};
constexpr std::string_view kNobodyToAnswer =
    "  nothing to read an answer from, so refused. Use --yes for an unattended host.";
constexpr std::string_view kStoppingUnanswered = "  no answer: refused, as this host is stopping";

// A question withdrawn before it was put, because the host is stopping.
std::string not_asked_line(const PendingAccess& request) {
  return fmt::format("  not asked: refused {}, as this host is stopping", request.peer.short_id);
}

// The instant a turn's wait ends; the end of time when now + a turn cannot be represented.
Clock::time_point turn_end(Clock::time_point now, Clock::duration turn) {
  return now > Clock::time_point::max() - turn ? Clock::time_point::max() : now + turn;
}

// The lines of the events that only print.
struct EventLines {
  using E = ShareEvent;
  std::vector<std::string> operator()(const E::Connecting& e) const {
    return {fmt::format("a connection from {}, checking who it is ...", printable(e.address))};
  }
  std::vector<std::string> operator()(const E::Reachability& e) const { return reachability_lines(e); }
  std::vector<std::string> operator()(const E::PermissionsChanged& e) const {
    return connect::with_superseded(e.superseded, tavrik_session::Unshown::permissions,
                                    "  permissions are now: " + e.granted.describe(), kPeer);
  }
  std::vector<std::string> operator()(const E::PeerRecording& e) const {
    return connect::with_superseded(e.superseded, tavrik_session::Unshown::recording,
                                    e.on ? fmt::format("  ** {} is RECORDING this screen **", printable(e.by))
                                         : fmt::format("  {} stopped recording", printable(e.by)),
                                    kPeer);
  }
  std::vector<std::string> operator()(const E::Chat& e) const {
    return {fmt::format("  [{}] {}", printable(e.from), printable(e.text))};
  }
  std::vector<std::string> operator()(const E::Transfer& e) const { return connect::transfer_lines(e.event); }
  std::vector<std::string> operator()(const E::Tunnel& e) const { return connect::tunnel_lines(e.event); }
  std::vector<std::string> operator()(const E::Refused& e) const {
    if (e.peer) return {fmt::format("refused {} ({}): {}", e.peer->short_id, printable(e.address), printable(e.reason))};
    return {fmt::format("refused a connection from {}: {}", printable(e.address), printable(e.reason))};
  }
  std::vector<std::string> operator()(const E::Note& e) const { return {"  NOTE: " + printable(e.text)}; }
  std::vector<std::string> operator()(const E::InputUnavailable& e) const {
    return {"  input injection unavailable: " + printable(e.error)};
  }
  std::vector<std::string> operator()(const E::Info& e) const { return {"  " + printable(e.text)}; }
  std::vector<std::string> operator()(const E::InputTraced& e) const { return {"  " + printable(e.text)}; }
  std::vector<std::string> operator()(const E::NotShown& e) const { return {connect::not_shown_line(e, kPeer)}; }
  // The console handles these itself.
  std::vector<std::string> operator()(const auto&) const { return {}; }

  static constexpr std::string_view kPeer = "the viewer";
};

}  // namespace

std::vector<std::string> consent_question(const PendingAccess& request, Clock::time_point now) {
  const auto& peer = request.peer;
  const std::string who = tavrik_base::trim(peer.name).empty()
                              ? fmt::format("A computer with identifier {}", peer.short_id)
                              : fmt::format("{} ({})", printable(peer.name), peer.short_id);
  const std::string phrase = request.mid_session ? std::string("is already connected and is now asking to")
                                                 : fmt::format("at {} wants to", printable(peer.address));
  const auto left = request.deadline > now
                        ? std::chrono::duration_cast<std::chrono::seconds>(request.deadline - now).count()
                        : 0;
  return {
      "",
      fmt::format("  {} {} {}.", who, phrase, request.asked.describe()),
      fmt::format("  identifier  {}", peer.short_id),
      fmt::format("  fingerprint {}", peer.fingerprint),
      fmt::format("  words       {}   <- these must match what the other person sees", peer.words),
      fmt::format("  Allow? yes / view / no   ({} seconds)", left),
  };
}

ConsentReply consent_reply(const console::ReadLine& read, const PendingAccess& request) {
  if (read.kind != console::ReadLine::Kind::Line || !tavrik_base::is_utf8(read.bytes)) {
    return {Permissions{}, std::string(kNobodyToAnswer), true};
  }
  const std::string word = tavrik_base::ascii_lower(tavrik_base::trim(read.bytes));
  const Permissions limit = request.consent.limit();
  Permissions grant;
  std::string allowed;
  if (word == "yes" || word == "y") {
    grant = request.offered & limit & kAll;
    allowed = "  allowed: " + grant.describe();
  } else if (word == "view" || word == "v") {
    grant = limit & kView;
    allowed = "  allowed: watching only";
  }
  // An answer that grants nothing lets nobody in, whatever word was typed.
  if (grant.empty()) return {Permissions{}, "  refused"};
  return {grant, std::move(allowed)};
}

ConsentReply automatic_reply(const PendingAccess& request, Permissions yes_set) {
  const Permissions allowed = request.consent.limit() & yes_set;
  if (allowed.empty()) {
    return {allowed, fmt::format("refused {} automatically: --yes was given, but the settings let it grant nothing",
                                 request.peer.short_id)};
  }
  // Nobody was asked, so nothing beyond what the viewer asked for.
  const Permissions grant = allowed & request.asked;
  if (grant.empty()) {
    return {grant, fmt::format("refused {} automatically: --yes was given, but it does not let anybody {}",
                               request.peer.short_id, request.asked.describe())};
  }
  return {grant, fmt::format("allowed {} automatically because --yes was given", request.peer.short_id)};
}

std::string unanswered_line(const PendingAccess& request, Clock::time_point now, Unanswered where) {
  const bool ran_out = now >= request.deadline;
  switch (where) {
    case Unanswered::OnScreen:
      return ran_out ? "  no answer in time: refused" : "  no answer in time: refused (the other machine stopped waiting)";
    case Unanswered::BehindAnother:
      if (ran_out) {
        return fmt::format("  no answer in time: refused {}, which asked while another question was open",
                           request.peer.short_id);
      }
      break;
    case Unanswered::NotYetAsked:
      if (ran_out) return fmt::format("  no answer in time: refused {}", request.peer.short_id);
      break;
  }
  return fmt::format("  {} stopped waiting before it could be asked", request.peer.short_id);
}

std::vector<std::string> summary_lines(const ShareEvent::Ended& ended, float seconds) {
  const auto& c = ended.counters;
  const auto one = tavrik_base::agreeing;
  const float rate = static_cast<float>(c.bytes_out) * 8.0f / seconds / 1000.0f;
  std::vector<std::string> lines{fmt::format("  sent {} {}, skipped {} unchanged, {} KB out in {} s ({} kbit/s)",
                                             c.frames_sent, one(c.frames_sent, "frame", "frames"), c.frames_skipped,
                                             c.bytes_out / 1024, format::fixed(seconds, 1), format::fixed(rate, 0))};
  if (c.frames_shed != 0) {
    lines.push_back(fmt::format("  {} {} shed under load", c.frames_shed, one(c.frames_shed, "frame", "frames")));
  }
  // "Refused" alone would read as refused by this host, which is what the line after says: these
  // are the events the input backend would not take.
  lines.push_back(fmt::format("  injected {} input {}, {} refused by the input backend", c.input_injected,
                              one(c.input_injected, "event", "events"), c.input_refused));
  if (c.input_not_permitted != 0) {
    lines.push_back(fmt::format("  {} input {} not permitted and {} discarded", c.input_not_permitted,
                                one(c.input_not_permitted, "event was", "events were"),
                                one(c.input_not_permitted, "was", "were")));
  }
  lines.push_back(ended.reason ? "session ended: " + printable(*ended.reason) : std::string("session ended"));
  return lines;
}

std::vector<std::string> event_lines(const ShareEvent& event) {
  return std::visit(EventLines{}, event.value);
}

HostConsole::HostConsole(ConsoleOptions options, std::function<void(std::string_view)> print,
                         console::LineReader& input)
    : options_(std::move(options)), print_(std::move(print)), input_(input) {}

void HostConsole::print(const std::vector<std::string>& lines) const {
  for (const auto& line : lines) print_(line);
}

Outcome HostConsole::run(ServerLink& server) {
  follow_ = Clock::now();
  for (;;) {
    if (const int signal = options_.stop_signal ? options_.stop_signal() : 0; signal != 0) return stop(signal, server);
    if (options_.follow_desktop && Clock::now() - follow_ >= kFollowEvery) follow_ = Clock::now();
    send_chat(server);
    tend_questions();
    auto event = server.next_event(turn_end(Clock::now(), questions_.empty() ? Clock::duration(kTurn) : kAnswerLook));
    if (!event) {
      if (server.stopped()) {
        drop_questions();
        return {};
      }
      // Without its sender the channel stays empty for good: waiting on it again would only spin.
      if (event.error() == tavrik_base::RecvError::disconnected) {
        drop_questions();
        return failure("the share server stopped unexpectedly");
      }
      continue;
    }
    if (auto outcome = handle(std::move(*event), server)) {
      drop_questions();
      return std::move(*outcome);
    }
  }
}

std::optional<Outcome> HostConsole::handle(ShareEvent event, ServerLink& server) {
  using E = ShareEvent;
  // A question whose asker gave up says so before what the server says next (why it gave up).
  tend_questions();
  if (event.is<E::Waiting>()) {
    // The server says this before every short wait for a peer; once per idle spell is enough.
    if (!waiting_shown_) print_("waiting for a peer ...");
    waiting_shown_ = true;
    return std::nullopt;
  }
  if (event.is<E::Connecting>()) waiting_shown_ = false;
  if (auto* request = event.as<E::AccessRequest>()) {
    if (stopping_) {
      // Nobody is asked, and nothing granted, by a host that is on its way out.
      (void)request->request.consent.withdraw();
      print_(not_asked_line(request->request));
    } else if (options_.yes) {
      const ConsentReply reply = automatic_reply(request->request, options_.yes_set);
      request->request.consent.answer(reply.grant);
      print_(reply.line);
    } else {
      questions_.push_back(std::move(request->request));
      tend_questions();
    }
    return std::nullopt;
  }
  if (const auto* connected_event = event.as<E::Connected>()) {
    in_session_ = true;
    connected(*connected_event, server);
    return std::nullopt;
  }
  if (const auto* ended = event.as<E::Ended>()) {
    in_session_ = false;
    const float seconds =
        session_start_ ? std::chrono::duration<float>(Clock::now() - *session_start_).count() : 0.0f;
    print(summary_lines(*ended, std::max(seconds, 0.001f)));
    return std::nullopt;
  }
  // What is known of the relays decides whether to say that none carries this machine.
  if (const auto* relay = event.as<E::RelaySignedIn>()) {
    print(relays_.signed_in(*relay));
    return std::nullopt;
  }
  if (const auto* relay = event.as<E::RelayFailed>()) {
    print(relays_.failed(*relay));
    return std::nullopt;
  }
  if (const auto* failed = event.as<E::Failed>()) return failure(failed->text);
  if (event.is<E::Stopped>()) return Outcome{};
  print(event_lines(event));
  return std::nullopt;
}

void HostConsole::send_chat(ServerLink& server) {
  if (!chat_) return;
  while (auto line = chat_.try_recv()) {
    if (auto sent = server.command(ShareCommand::Say{*line}); sent) {
      print_("  [you] " + printable(*line));
    } else {
      print_("  not sent: " + sent.error());
    }
  }
}

void HostConsole::tend_questions() {
  const auto now = Clock::now();
  if (asking_) {
    const PendingAccess& shown = questions_.front();
    if (auto read = input_.prompt_answer()) {
      const ConsentReply reply = consent_reply(*read, shown);
      // The asker may have stopped waiting as the line was typed: then nothing was allowed.
      const bool counted =
          reply.nobody_can_answer ? shown.consent.nobody_can_answer() : shown.consent.answer(reply.grant);
      print_(counted ? reply.line : unanswered_line(shown, now, Unanswered::OnScreen));
      questions_.pop_front();  // the line was its claim
      asking_ = false;
    } else if (now >= shown.deadline || !shown.consent.open()) {
      (void)shown.consent.withdraw();  // a line typed from now on answers nothing
      print_(unanswered_line(shown, now, Unanswered::OnScreen));
      end_question();
    }
  }
  for (auto waiting = questions_.begin() + (asking_ ? 1 : 0); waiting != questions_.end();) {
    if (now < waiting->deadline && waiting->consent.open()) {
      ++waiting;
      continue;
    }
    (void)waiting->consent.withdraw();
    print_(unanswered_line(*waiting, now, asking_ ? Unanswered::BehindAnother : Unanswered::NotYetAsked));
    waiting = questions_.erase(waiting);
  }
  if (!asking_ && !questions_.empty()) {
    asking_ = true;
    // The question goes out once the next typed line is claimed for it, so an answer typed after
    // the question can never become a chat line.
    const PendingAccess& next = questions_.front();
    input_.begin_prompt([&] { print(consent_question(next, Clock::now())); });
  }
}

void HostConsole::end_question() {
  input_.end_prompt();
  questions_.pop_front();
  asking_ = false;
}

void HostConsole::drop_questions() {
  if (asking_) input_.end_prompt();
  asking_ = false;
  for (const auto& question : questions_) (void)question.consent.withdraw();
  questions_.clear();
}

Outcome HostConsole::stop(int signal, ServerLink& server) {
  stopping_ = true;
  // The questions open now will not be answered: each is withdrawn, and said so.
  if (asking_ && questions_.front().consent.withdraw() == std::nullopt) print_(std::string(kStoppingUnanswered));
  for (auto waiting = questions_.begin() + (asking_ ? 1 : 0); waiting != questions_.end(); ++waiting) {
    if (waiting->consent.withdraw() == std::nullopt) print_(not_asked_line(*waiting));
  }
  drop_questions();
  // What the server has said already comes first: a session it let in a moment ago is in
  // progress too. A peer that keeps the server talking cannot keep the host from stopping.
  const auto told_by = turn_end(Clock::now(), kTurn);
  while (auto event = server.next_event(Clock::now())) {
    if (auto outcome = handle(std::move(*event), server)) return std::move(*outcome);
    if (Clock::now() >= told_by) break;
  }
  const std::string name = console::signal_name(signal);
  if (!in_session_) {
    print_("stopping on " + name);
    return {};
  }
  print_(fmt::format("stopping on {}: ending the session in order (a second signal stops at once)", name));
  // Ctrl+C is the person here; SIGTERM and SIGHUP come from the system (a shutdown, a closed
  // terminal, a service manager), and the viewer is told the screen stopped being shared.
  server.end_session(signal == SIGINT ? tavrik_session::share::SessionEnder::person
                                      : tavrik_session::share::SessionEnder::system);
  const auto deadline = turn_end(Clock::now(), options_.end_wait);
  while (in_session_) {
    auto event = server.next_event(deadline);
    if (event) {
      if (auto outcome = handle(std::move(*event), server)) return std::move(*outcome);
    } else if (event.error() == tavrik_base::RecvError::disconnected) {
      return {};  // the server is gone already
    }
    // Looked at after every event too: strangers refused at the door one after another must not
    // keep the host from stopping.
    if (!in_session_ || Clock::now() < deadline) continue;
    print_(fmt::format("  the session did not end within {} s, so this host stops without it",
                       std::chrono::duration_cast<std::chrono::seconds>(options_.end_wait).count()));
    left_a_session_ = true;
    return {};
  }
  return {};
}

void HostConsole::connected(const ShareEvent::Connected& event, ServerLink& server) {
  session_start_ = Clock::now();
  const auto& peer = event.peer;
  print({
      "peer connected from " + printable(peer.address),
      fmt::format("  session {:#x} with {} ({})", event.session_id, printable(peer.name), peer.short_id),
      "  path    " + peer.path,
      "  words   " + peer.words,
      "  allowed " + event.granted.describe(),
  });
  for (const auto& path : options_.send) {
    if (auto offered = server.command(ShareCommand::SendFile{path}); offered) {
      print_("  offering " + path);
    } else {
      print_(fmt::format("  {} not offered: {}", path, offered.error()));
    }
  }
}

}  // namespace tavrik::host
