/*
 * Signs this viewer in on an established link. It waits for the host's challenge, orders the
 * offered methods, and for each one sends a request and waits for its result, asking the owner for
 * a password when one is needed. Every wait polls the link in short turns under its own deadline,
 * so a cancel or the link's end is seen between turns. A wrong password retries the same method
 * with a newly typed one, a method not offered moves on to the next, and a refusal ends sign-in.
 * Success yields the granted permissions; every failure yields a sentence for the owner.
 */
#include "sign_in.hpp"

#include <algorithm>
#include <chrono>

#include "tavrik-session/identity.hpp"

namespace tavrik_session::view {
namespace {

namespace link = tavrik_net::link;
namespace access = tavrik_proto::access;
using access::AuthMethod;
using access::AuthMethods;
using access::AuthOutcome;
using link::Control;
using Clock = std::chrono::steady_clock;

constexpr std::string_view cancelled_text = "cancelled";

// The sentence for an outcome that came without a detail of its own.
std::string_view outcome_text(AuthOutcome outcome) {
  // Every outcome listed has its own sentence; a value outside them falls through to the general
  // refusal below.
  switch (outcome) {
    case AuthOutcome::Granted: return "connected";
    case AuthOutcome::PasswordWrong: return "that password was not accepted";
    case AuthOutcome::Denied: return "the person at the other computer declined";
    case AuthOutcome::NoAnswer: return "nobody answered at the other computer";
    case AuthOutcome::TooManyAttempts:
      return "too many failed attempts; the other computer is not accepting any more for now";
    case AuthOutcome::MethodNotOffered: return "the other computer does not accept that way of signing in";
  }
  return "that computer would not let this one in";
}

std::string detail_or_outcome(const Control::AuthResult& result) {
  return result.detail.empty() ? std::string(outcome_text(result.outcome)) : result.detail;
}

// A wrong password after which the host says it takes no more ("…; 0 attempts left"): asking for
// another would only ask for a password that cannot be tried.
bool no_attempts_left(const Control::AuthResult& result) { return result.detail.ends_with("; 0 attempts left"); }

// What one wait for a link event brought, as far as signing in cares.
struct Quiet {};
struct Gone {
  std::optional<std::string> reason;
};
using Heard = std::variant<Quiet, Gone, Control::AuthChallenge, Control::AuthResult>;

// A quiet turn on a live link gives Quiet, and a dead link with no event gives Gone without a
// reason. Messages other than a challenge or a result also give Quiet, so sign-in skips them.
Heard listen(link::Link& link, Duration turn) {
  auto event = link.next_event(turn);
  if (!event) return link.alive() ? Heard{Quiet{}} : Heard{Gone{}};
  if (const auto* ended = event->as<link::LinkEvent::Ended>()) return Gone{ended->reason};
  const auto* control = event->as<link::LinkEvent::Received>()->message.as<tavrik_proto::session::Incoming::Control>();
  if (!control) return Quiet{};
  if (const auto* challenge = control->message.as<Control::AuthChallenge>()) return *challenge;
  if (const auto* result = control->message.as<Control::AuthResult>()) return *result;
  return Quiet{};
}

class SignIn {
 public:
  explicit SignIn(const SignInContext& c) : c_(c) {
    // A password that was given but is empty counts as none, and the saved one is looked up
    // instead.
    if (c.options.password && !c.options.password->empty()) {
      password_ = *c.options.password;
    } else if (c.options.saved_password) {
      // The link was opened only once the Hello's identifier matched the key the handshake
      // proved, so this is the machine whose password was saved, however it was reached.
      tavrik_crypto::identity::DeviceId proven;
      proven.bytes = c.link.established().peer_device_id;
      // A saved password that is empty is ignored, which leaves the owner to be asked later.
      if (auto saved = c.options.saved_password(proven); saved && !saved->empty()) password_ = std::move(*saved);
    }
  }

  std::expected<Permissions, std::string> run() {
    auto challenge = await_challenge();
    if (!challenge) return std::unexpected(std::move(challenge.error()));
    // A challenge with no method bits means the host accepts no way in at all.
    if (challenge->methods.bits == 0) return std::unexpected(std::string("that computer is not accepting connections"));
    // Whether a password is already known changes where Password falls in the order.
    const auto methods = methods_to_try(challenge->methods, password_.has_value());
    if (methods.empty()) return std::unexpected(std::string("that computer would not let this one in"));

    std::string last_detail;
    for (const auto method : methods) {
      for (;;) {
        // The cancel is checked before every attempt, including the retries after a wrong
        // password.
        if (c_.cancelled.load()) return std::unexpected(std::string(cancelled_text));
        auto result = attempt(method, *challenge);
        if (!result) return std::unexpected(std::move(result.error()));
        switch (result->outcome) {
          case AuthOutcome::Granted:
            // The second value is true only for a password sign-in on a host that does not offer
            // UNATTENDED.
            c_.outbox.send(ViewEvent::SignedIn{method, method == AuthMethod::Password &&
                                                           !(challenge->methods.bits & AuthMethods::UNATTENDED)});
            return result->granted;
          case AuthOutcome::PasswordWrong: {
            // For example, a detail of "wrong; 0 attempts left" ends sign-in here with that text,
            // rather than asking for a password that could not be tried.
            if (no_attempts_left(*result)) return std::unexpected(detail_or_outcome(*result));
            last_detail = result->detail;
            // The owner sees the host's detail and its retry_after along with the renewed request.
            auto typed = ask(true, result->detail, result->retry_after);
            if (!typed) return std::unexpected(std::move(typed.error()));
            continue;  // the same method again, with the new password
          }
          // The detail is kept for the final message, and the break below moves on to the next
          // method.
          case AuthOutcome::MethodNotOffered: last_detail = result->detail; break;
          case AuthOutcome::Denied:
          case AuthOutcome::NoAnswer:
          case AuthOutcome::TooManyAttempts: return std::unexpected(detail_or_outcome(*result));
        }
        // Only MethodNotOffered reaches this break, which leaves the retry loop for the current
        // method.
        break;
      }
    }
    // After every method has been tried, the last detail a host gave is reported, or the general
    // refusal when there was none.
    return std::unexpected(last_detail.empty() ? std::string("that computer would not let this one in") : last_detail);
  }

 private:
  std::expected<Control::AuthChallenge, std::string> await_challenge() {
    // The deadline counts from the start of the wait; each listen lasts at most one turn, so
    // cancels are noticed between turns.
    const auto deadline = Clock::now() + c_.options.tuning.challenge_wait;
    for (;;) {
      if (Clock::now() >= deadline) {
        return std::unexpected(std::string("that computer did not ask for anything, and did not let us in either. It "
                                           "may be running an older release of Tavrik."));
      }
      if (c_.cancelled.load()) return std::unexpected(std::string(cancelled_text));
      auto heard = listen(c_.link, c_.options.tuning.turn);
      if (auto* gone = std::get_if<Gone>(&heard)) return std::unexpected(gone->reason.value_or("the connection ended"));
      // A result that arrives before any challenge ends sign-in with that result's text.
      if (auto* result = std::get_if<Control::AuthResult>(&heard)) return std::unexpected(detail_or_outcome(*result));
      if (auto* challenge = std::get_if<Control::AuthChallenge>(&heard)) return std::move(*challenge);
    }
  }

  // A password typed in answer becomes the known one.
  std::expected<void, std::string> ask(bool retry, std::string text, std::uint32_t retry_after) {
    auto typed = ask_for_password(c_.outbox, c_.passwords, c_.cancelled, c_.options.password_wait,
                                  c_.options.tuning.turn, retry, std::move(text), retry_after);
    if (!typed) return std::unexpected(std::move(typed.error()));
    // An empty answer means the password channel closed; the message depends on whether this was a
    // retry.
    if (!*typed) return std::unexpected(std::string(retry ? wrong_password_kept() : no_password_given()));
    password_ = std::move(**typed);
    return {};
  }

  // One request and its result.
  std::expected<Control::AuthResult, std::string> attempt(AuthMethod method, const Control::AuthChallenge& challenge) {
    // Methods other than Password send an all-default proof.
    tavrik_crypto::password::Proof proof{};
    if (method == AuthMethod::Password) {
      if (!password_) {
        // The owner is asked only when no password is known yet, for instance when Password was
        // ordered last because none was given.
        if (auto typed = ask(false, {}, 0); !typed) return std::unexpected(std::move(typed.error()));
      }
      const tavrik_crypto::password::PasswordChallenge costs{challenge.password.salt, challenge.password.m_cost,
                                                             challenge.password.t_cost, challenge.password.p_cost};
      // The proof is computed from the typed password, the challenge's salt and costs, and
      // c_.binding.
      auto answered = costs.answer(*password_, c_.binding);
      if (!answered) return std::unexpected(answered.error().text());
      proof = *answered;
    }
    if (!c_.link.send_control(Control::AuthRequest{method, proof, c_.options.want, identity::machine_name()})) {
      return std::unexpected(std::string("the connection ended while signing in"));
    }
    Duration wait = c_.options.tuning.answer_wait;
    if (method == AuthMethod::Prompt) {
      c_.outbox.send(ViewEvent::AwaitingConsent{challenge.prompt_seconds});
      // For example, with prompt_seconds of 30 and a prompt_margin of 5 s, the wait is 35 s unless
      // prompt_wait is longer.
      wait = std::max<Duration>(std::chrono::seconds(challenge.prompt_seconds) + c_.options.tuning.prompt_margin,
                                c_.options.prompt_wait);
    }
    const auto deadline = Clock::now() + wait;
    for (;;) {
      // Challenges and other messages that come in the meantime are skipped until a result arrives
      // or the deadline passes.
      if (Clock::now() >= deadline) return std::unexpected(std::string("no answer from the other computer"));
      if (c_.cancelled.load()) return std::unexpected(std::string(cancelled_text));
      auto heard = listen(c_.link, c_.options.tuning.turn);
      if (auto* gone = std::get_if<Gone>(&heard)) {
        return std::unexpected(gone->reason.value_or("the other computer ended the connection"));
      }
      if (auto* result = std::get_if<Control::AuthResult>(&heard)) return std::move(*result);
    }
  }

  const SignInContext& c_;
  std::optional<std::string> password_;
};

}  // namespace

std::expected<Permissions, std::string> sign_in(const SignInContext& context) { return SignIn(context).run(); }

std::string_view no_password_given() {
  return "that computer will not let anybody in without a password, and none was given. Pass --password, or run "
         "Tavrik in a window where it can ask.";
}

std::string_view wrong_password_kept() {
  return "that computer did not accept the password given, and no other was typed. Pass the right one with "
         "--password, or run Tavrik in a window where it can ask.";
}

// The order is KnownKey, Password when known, Password when unknown but UNATTENDED is offered,
// then Prompt, and Password last when unknown and UNATTENDED is absent. The three Password
// conditions exclude one another, so Password appears at most once. For example,
// KNOWN_KEY|PASSWORD|PROMPT with no password gives KnownKey, Prompt, Password, while
// UNATTENDED|PASSWORD|PROMPT gives Password, Prompt.
std::vector<AuthMethod> methods_to_try(AuthMethods offered, bool password_known) {
  const auto has = [&](std::uint32_t bit) { return (offered.bits & bit) != 0; };
  std::vector<AuthMethod> order;
  if (has(AuthMethods::KNOWN_KEY)) order.push_back(AuthMethod::KnownKey);
  if (has(AuthMethods::PASSWORD) && password_known) order.push_back(AuthMethod::Password);
  if (has(AuthMethods::UNATTENDED) && has(AuthMethods::PASSWORD) && !password_known) {
    order.push_back(AuthMethod::Password);
  }
  if (has(AuthMethods::PROMPT)) order.push_back(AuthMethod::Prompt);
  if (has(AuthMethods::PASSWORD) && !has(AuthMethods::UNATTENDED) && !password_known) {
    order.push_back(AuthMethod::Password);
  }
  return order;
}

std::expected<std::optional<std::string>, std::string> ask_for_password(const Outbox& outbox,
                                                                        PasswordReceiver& passwords,
                                                                        const std::atomic<bool>& cancelled,
                                                                        Duration wait, Duration turn, bool retry,
                                                                        std::string text, std::uint32_t retry_after) {
  // Answers left over from an earlier request are dropped, so none is mistaken for this one.
  while (passwords.try_recv()) {
  }
  // A failed send means no owner receives events, so nobody could type a password.
  if (!outbox.send(ViewEvent::PasswordWanted{std::move(text), retry, retry_after})) {
    return std::unexpected(std::string("there is nobody here to type a password"));
  }
  const auto deadline = Clock::now() + wait;
  for (;;) {
    // Looked at between short waits: a disconnect must not sit out the whole wait.
    if (cancelled.load()) return std::unexpected(std::string(cancelled_text));
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(std::string("nobody typed a password"));
    // Each wait ends at the next turn or at the deadline, whichever comes first.
    auto answer = passwords.recv_until(std::min(deadline, now + turn));
    if (answer) return std::move(*answer);
    // A closed channel returns an empty answer, while a timed-out turn simply loops to check the
    // cancel and the deadline again.
    if (answer.error() == tavrik_base::RecvError::disconnected) return std::optional<std::string>{};
  }
}

}  // namespace tavrik_session::view
