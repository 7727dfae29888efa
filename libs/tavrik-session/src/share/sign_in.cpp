#include "sign_in.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "tavrik-base/text.hpp"

namespace tavrik_session::share {
namespace {

namespace link = tavrik_net::link;
namespace access = tavrik_proto::access;
using access::AuthOutcome;
using link::Control;
using link::LinkEvent;
using Clock = std::chrono::steady_clock;

constexpr std::string_view disconnected = "the peer disconnected before it was authorised";
constexpr std::string_view nobody_can_answer = "nobody at that computer could answer";

struct Refusal {
  std::string reason;
};
struct Quiet {};    // nothing arrived
struct Dropped {};  // a message that means nothing before the grant
using Arrival = std::variant<Quiet, Dropped, Control::AuthRequest, Refusal>;

Control::AuthResult result(AuthOutcome outcome, std::string detail, std::uint32_t retry_after = 0) {
  return Control::AuthResult{outcome, Permissions{}, retry_after, std::move(detail)};
}
Control::AuthResult granted(Permissions grant) { return Control::AuthResult{AuthOutcome::Granted, grant, 0, {}}; }
Control::AuthResult too_many(std::uint64_t seconds) {
  const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, std::numeric_limits<std::uint32_t>::max()));
  return result(AuthOutcome::TooManyAttempts, fmt::format("too many failed attempts; try again in {} seconds", n), n);
}

// One link event under the rules that hold until the grant: a request is handed back; input or a
// picture from a peer nobody has let in ends the link; everything else is dropped, so an
// unauthorised peer cannot make this side hold on to anything.
Arrival next_before_grant(Identified& peer, Duration wait) {
  auto event = peer.link->next_event(wait);
  if (!event) {
    if (!peer.link->alive()) return Refusal{std::string(disconnected)};
    return Quiet{};
  }
  if (const auto* ended = event->as<LinkEvent::Ended>()) {
    return Refusal{ended->reason && !ended->reason->empty() ? *ended->reason : std::string(disconnected)};
  }
  const auto& message = event->as<LinkEvent::Received>()->message;
  if (const auto* control = message.as<tavrik_proto::session::Incoming::Control>()) {
    if (const auto* request = control->message.as<Control::AuthRequest>()) return *request;
    return Dropped{};
  }
  if (message.is<tavrik_proto::session::Incoming::Input>() || message.is<tavrik_proto::session::Incoming::Video>()) {
    peer.link->shutdown(link::ByeReason::ProtocolError, "that is not allowed before you are authorised");
    return Refusal{fmt::format("{} sent session traffic before it was authorised", peer.summary.short_id)};
  }
  return Dropped{};
}

class SignIn {
 public:
  SignIn(Identified& peer, ServeContext& ctx) : peer_(peer), ctx_(ctx), policy_(ctx.options.policy) {}

  std::expected<Permissions, std::string> run(Clock::time_point deadline) {
    const auto methods = policy_.methods();
    if (methods.bits == 0) {
      send(result(AuthOutcome::MethodNotOffered, "this computer is not accepting connections"));
      return std::unexpected(
          std::string("this computer is not accepting connections; nothing is switched on that would let anybody in"));
    }
    (void)peer_.link->send_control(
        Control::AuthChallenge{methods, policy_.password_params(), policy_.prompt_seconds(), policy_.note()});

    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) {
        return std::unexpected(fmt::format("{} did not complete authorisation in time", peer_.summary.short_id));
      }
      if (stopped()) return std::unexpected(std::string("the share was stopped"));
      auto turn = next_before_grant(peer_, std::min<Duration>(ctx_.options.tuning.turn, deadline - now));
      if (auto* refusal = std::get_if<Refusal>(&turn)) return std::unexpected(std::move(refusal->reason));
      const auto* request = std::get_if<Control::AuthRequest>(&turn);
      if (!request) continue;

      auto answer = answer_request(*request);
      if (auto* refusal = std::get_if<Refusal>(&answer)) return std::unexpected(std::move(refusal->reason));
      auto& reply = std::get<Control::AuthResult>(answer);
      // A grant is the caller's to announce: the session may not be able to start.
      if (reply.outcome != AuthOutcome::Granted) send(reply);
      switch (reply.outcome) {
        case AuthOutcome::Granted: return reply.granted;
        case AuthOutcome::PasswordWrong:
        case AuthOutcome::MethodNotOffered: continue;
        case AuthOutcome::Denied:
        case AuthOutcome::NoAnswer:
        case AuthOutcome::TooManyAttempts: return std::unexpected(std::move(reply.detail));
      }
    }
  }

 private:
  // Queuing failures are ignored: a closed link shows in the next turn.
  void send(const Control::AuthResult& reply) { (void)peer_.link->send_control(reply); }
  // Other connections sign in side by side with this one, and a session may run beside them: the
  // person ending that session ends no sign-in, only stopping the server does.
  bool stopped() const { return ctx_.shared->stop.load(); }

  std::variant<Control::AuthResult, Refusal> answer_request(const Control::AuthRequest& request) {
    const auto& device = peer_.summary.device_id;
    if (auto locked = policy_.locked_for(device)) return too_many(*locked);
    const auto methods = policy_.methods();
    const Permissions asked = request.want & policy_.ceiling() & Permissions{Permissions::ALL};

    switch (request.method) {
      case access::AuthMethod::KnownKey: {
        auto grant = policy_.known_grant(device);
        if (!grant || grant->empty()) return result(AuthOutcome::MethodNotOffered, "this computer does not know that key");
        if ((asked & *grant).empty()) {
          return result(AuthOutcome::Denied, "this computer knows that key, but not for anything you asked to do");
        }
        return granted(asked & *grant);
      }
      case access::AuthMethod::Prompt:
        if (!(methods.bits & access::AuthMethods::PROMPT)) {
          return result(AuthOutcome::MethodNotOffered, "nobody is being asked at this computer; a password is needed");
        }
        return ask_person(request, asked);
      case access::AuthMethod::Password:
        break;
    }
    if (!(methods.bits & access::AuthMethods::PASSWORD)) {
      return result(AuthOutcome::MethodNotOffered, "this computer is not accepting a password");
    }
    // Other sign-ins may be guessing at the same time: the lock is looked at again in the same
    // step as the check and the count.
    const auto attempt = policy_.attempt_password(device, peer_.binding, request.proof);
    if (attempt.accepted) return granted(asked);
    if (attempt.wait_seconds != 0) return too_many(attempt.wait_seconds);
    const std::uint32_t left = attempt.attempts_left;
    return result(AuthOutcome::PasswordWrong,
                  fmt::format("that password was not accepted; {} left",
                              tavrik_base::count_of(left, "attempt", "attempts")));
  }

  // Puts the question to the person at this computer and waits for the answer in short slices,
  // reading the link between them under the rules before the grant, so that a peer cannot pile
  // up data while the question is open and a stop is not held up by it. However the wait ends
  // without an answer, the question is withdrawn, so the console takes it off the screen at once.
  std::variant<Control::AuthResult, Refusal> ask_person(const Control::AuthRequest& request, Permissions asked) {
    // While a session runs, any answer would end in "busy": nobody is asked about a viewer who
    // would be turned away whatever they said. (One that starts while the question is open is
    // caught when the session is claimed; one that is closing is waited for then.)
    if (ctx_.session_busy()) return result(AuthOutcome::Denied, std::string(busy_reason));
    policy::Consent consent(policy_.ceiling());
    const auto deadline = Clock::now() + std::chrono::seconds(policy_.prompt_seconds());
    PendingAccess pending{peer_.summary, request.note, deadline, consent, asked, policy_.suggested() & asked, false};
    if (!ctx_.events.send(ShareEvent::AccessRequest{std::move(pending)})) {
      return result(AuthOutcome::Denied, "there is nobody at that computer to ask");
    }
    // Whatever the console sends, nothing beyond the limit the question was asked under.
    const auto decided = [&](Permissions answer) -> Control::AuthResult {
      const Permissions grant = answer & consent.limit() & Permissions{Permissions::ALL};
      if (grant.empty()) return result(AuthOutcome::Denied, "the person at that computer declined");
      return granted(grant);
    };
    for (;;) {
      const auto slice_end = std::min(deadline, Clock::now() + ctx_.options.tuning.turn);
      if (auto answer = consent.wait_until(slice_end)) return decided(*answer);
      // The console withdraws a question whose time ran out, perhaps a moment before this clock.
      if (Clock::now() >= deadline || !consent.open()) {
        if (auto answer = consent.withdraw()) return decided(*answer);
        // Nobody refused: the console had nothing to read an answer from.
        if (consent.unanswerable()) return result(AuthOutcome::NoAnswer, std::string(nobody_can_answer));
        return result(AuthOutcome::NoAnswer, "nobody answered at that computer");
      }
      std::optional<Refusal> refusal;
      if (stopped()) refusal = Refusal{"the share was stopped"};
      if (!refusal) refusal = drain_link();
      if (refusal) {
        (void)consent.withdraw();
        return std::move(*refusal);
      }
    }
  }

  // Takes what the peer sent while the question was open (a request included: one question at a
  // time), for at most one turn.
  std::optional<Refusal> drain_link() {
    const auto until = Clock::now() + ctx_.options.tuning.turn;
    while (Clock::now() < until) {
      auto arrival = next_before_grant(peer_, Duration::zero());
      if (auto* refusal = std::get_if<Refusal>(&arrival)) return std::move(*refusal);
      if (std::holds_alternative<Quiet>(arrival)) break;
    }
    return std::nullopt;
  }

  Identified& peer_;
  ServeContext& ctx_;
  const policy::Policy& policy_;
};

}  // namespace

std::expected<Permissions, std::string> sign_in(Identified& peer, ServeContext& ctx, Clock::time_point deadline) {
  return SignIn(peer, ctx).run(deadline);
}

void tell_granted(Identified& peer, Permissions grant) { (void)peer.link->send_control(granted(grant)); }

}  // namespace tavrik_session::share
