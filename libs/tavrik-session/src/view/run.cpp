/*
 * Runs one view from start to end in a fixed order: it refuses when there is nothing to dial,
 * reaches the other machine, joins, signs in, and then hands the joined link to the session loop,
 * with each failure turned into a single event for the owner that ends the run.
 */
#include "run.hpp"

#include "dial.hpp"
#include "farewell.hpp"
#include "join.hpp"
#include "session.hpp"

namespace tavrik_session::view {
namespace {

// A cancel reaches the owner as NotAuthorised with the text "cancelled"; any other failure reaches
// it as Failed with its own text.
void report(const Outbox& outbox, Failure failure) {
  if (failure.cancelled) {
    outbox.send(ViewEvent::NotAuthorised{"cancelled"});
  } else {
    outbox.send(ViewEvent::Failed{std::move(failure.text)});
  }
}

}  // namespace

void run(const ViewOptions& options, const Outbox& outbox, PasswordReceiver& passwords, ViewShared& shared) {
  if (!something_to_dial(options)) {
    outbox.send(ViewEvent::Failed{"no address given. An address looks like 192.168.1.50:7707. To reach a machine by "
                                  "its twelve digits alone, add a relay in the settings."});
    return;
  }
  outbox.send(ViewEvent::Dialing{});
  auto reached = reach(options, outbox, shared.cancelled);
  if (!reached) return report(outbox, std::move(reached.error()));
  auto joined = join(std::move(*reached), options, shared, outbox);
  if (!joined) return report(outbox, std::move(joined.error()));

  auto& link = *joined->link.link;
  auto granted = sign_in(SignInContext{link, joined->binding, options, outbox, passwords, *shared.cancelled});
  if (!granted) {
    outbox.send(ViewEvent::NotAuthorised{std::move(granted.error())});
    // A refused sign-in still says goodbye on the link, and then the shared slot is emptied so the
    // owner's handle no longer finds the link.
    say_goodbye(link, tavrik_net::link::ByeReason::Closed, "not authorised", options.tuning.farewell);
    shared.set_link(std::nullopt);
    return;
  }
  run_session(std::move(*joined), *granted, options, outbox, shared);
}

}  // namespace tavrik_session::view
