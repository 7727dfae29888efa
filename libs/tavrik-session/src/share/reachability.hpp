#pragma once
// The thread that works out how this machine can be reached from other networks and reports it
// once to the console.

#include <atomic>
#include <cstdint>
#include <memory>

#include "tavrik-base/channel.hpp"
#include "tavrik-session/share/events.hpp"

namespace tavrik_session::share {

struct ReachabilityProbe {
  tavrik_base::Sender<ShareEvent> events;
  std::shared_ptr<std::atomic<bool>> stop;  // the server's auxiliary stop flag
  std::uint16_t port = 0;                   // the listening port
  bool map_port = false;
  bool find_address = false;
  bool relays_configured = false;
};

// Sends one `ShareEvent::Reachability`. The router and public-address probes are not part of
// this build yet: either switch then finds nothing, as both switches off do.
void run_reachability(ReachabilityProbe& probe);

// The finding when neither a router mapping nor a public address was found.
ShareEvent::Reachability nothing_found(bool relays_configured);

}  // namespace tavrik_session::share
