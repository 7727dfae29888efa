#include "access_request.hpp"

#include <algorithm>

#include "tavrik-base/thread.hpp"
#include "tavrik-session/share/administrator.hpp"

namespace tavrik_session::share {
namespace {

using tavrik_net::link::Control;
using Clock = std::chrono::steady_clock;

void decide(SessionAccess& access, Permissions granted, std::string detail) {
  (void)access.link->send_control(Control::AccessDecision{granted, std::move(detail)});
}

}  // namespace

void answer_access_request(const Control::AccessRequest& request, SessionAccess& access) {
  const Permissions ceiling = access.policy.ceiling();
  const Permissions asked = request.want & ceiling & Permissions{Permissions::ALL};
  const Permissions current = access.grant.current();
  if ((asked.bits & ~current.bits) == 0) return decide(access, current, {});
  if (access.asking->load()) return decide(access, current, std::string(already_asking));

  policy::Consent consent(ceiling);
  const auto wait = std::max<std::chrono::nanoseconds>(std::chrono::seconds(access.policy.prompt_seconds()),
                                                        access.prompt_minimum);
  const auto deadline = Clock::now() + wait;
  PendingAccess pending{access.peer, request.reason, deadline, consent, asked, asked, true};
  if (!access.events.send(ShareEvent::AccessRequest{std::move(pending)})) {
    return decide(access, current, "there is nobody at that computer to ask");
  }

  access.asking->store(true);
  auto thread = tavrik_base::spawn_named(
      "tavrik-share-consent",
      [args = ConsentArgs{access.events, deadline, consent, access.grant, access.link, access.asking,
                          access.administrator}]() mutable { consent_thread(std::move(args)); });
  if (thread) {
    thread->detach();
  } else {
    access.asking->store(false);  // this request goes unanswered; the next one may ask again
  }
}

void consent_thread(ConsentArgs args) {
  std::optional<Permissions> answer;
  for (;;) {
    answer = args.consent.wait_until(std::min(args.deadline, Clock::now() + args.check_every));
    if (answer) break;
    if (Clock::now() >= args.deadline || !args.consent.open()) {
      answer = args.consent.withdraw();  // an answer that came in the last moment still counts
      break;
    }
    if (!args.grant.still_current() || !args.link->alive()) {
      (void)args.consent.withdraw();
      args.asking->store(false);
      return;
    }
  }
  // The console bounds its answer by the consent's limit; bounding it again costs nothing.
  const Permissions given = answer.value_or(Permissions{}) & args.consent.limit();
  // Widening by nothing reads the whole set in the same step that checks the session.
  const std::optional<Permissions> granted = args.grant.widen(given);
  std::string detail = !given.empty()                 ? ""
                       : args.consent.unanswerable() ? "nobody at that computer could answer"
                                                     : "that was declined";
  // The viewer may ask again as soon as it reads this decision.
  args.asking->store(false);
  // The session is over: the set belongs to another session now, or to none, and the console
  // would take whatever is said here for the session in progress.
  if (!granted) return;

  (void)args.link->send_control(Control::AccessDecision{*granted, std::move(detail)});
  (void)args.events.send(ShareEvent::PermissionsChanged{*granted});
  const bool administrator = args.administrator ? args.administrator() : running_as_administrator();
  if (granted->has(Permissions::ADMINISTRATOR) && !administrator) {
    (void)args.events.send(ShareEvent::Note{administrator_warning()});
  }
}

}  // namespace tavrik_session::share
