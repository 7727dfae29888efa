#pragma once
// The thread that works out how this machine can be reached from other networks, reports it once to
// the console, and keeps a router mapping it obtained alive until the server stops.

#include <atomic>
#include <cstdint>
#include <memory>

#include "tavrik-base/channel.hpp"
#include "tavrik-session/share/events.hpp"
#include "tavrik-session/share/reachability.hpp"

namespace tavrik_session::share {

struct ReachabilityProbe {
  tavrik_base::Sender<ShareEvent> events;
  std::shared_ptr<std::atomic<bool>> stop;  // the server's auxiliary stop flag
  std::uint16_t port = 0;                   // the listening port
  bool map_port = false;
  bool find_address = false;
  bool relays_configured = false;
  ReachabilityProbes probes;
};

// Sends one `ShareEvent::Reachability`, then holds a mapping it got until the stop flag is set.
void run_reachability(ReachabilityProbe& probe);

}  // namespace tavrik_session::share
