#include "reachability.hpp"

namespace tavrik_session::share {

ShareEvent::Reachability nothing_found(bool relays_configured) {
  if (relays_configured) {
    return {"This machine cannot work out how it looks from outside and its router would not open a port, so a relay "
            "is carrying it. Somebody on another network reaches it by its twelve digits.",
            std::nullopt, false};
  }
  return {"This machine cannot work out how it looks from outside, and its router would not open a port. Somebody "
          "on another network can still reach it through a relay, which needs nothing changed on the router.",
          std::nullopt, true};
}

void run_reachability(ReachabilityProbe& probe) { (void)probe.events.send(nothing_found(probe.relays_configured)); }

}  // namespace tavrik_session::share
