#pragma once
// The thread that keeps this machine signed in to one relay, so that a viewer on another network
// can ask the relay for it, and hands every viewer it claims there to the server thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "accept_loop.hpp"
#include "tavrik-base/channel.hpp"
#include "tavrik-net/relay_client.hpp"
#include "tavrik-session/share/events.hpp"
#include "tavrik-session/share/options.hpp"

namespace tavrik_session::share {

struct RelayRegistration {
  TransportSender transports;
  tavrik_base::Sender<ShareEvent> events;
  std::string relay;                        // the address as configured
  std::shared_ptr<std::atomic<bool>> stop;  // the server's auxiliary stop flag
  tavrik_net::relay::RoutingKey key;        // this machine's
  tavrik_net::relay::HostTimings timings;
  Duration retry_step = std::chrono::milliseconds(250);
};

// The pause between two registrations: twenty steps, looking at `stop` before each. True when
// `stop` was set, which ends the wait within one step.
bool wait_to_retry(const std::atomic<bool>& stop, Duration step = std::chrono::milliseconds(250));

// Signs in, keeps the control channel (pings, claims) and signs in afresh after every failure,
// until the stop flag is set or the server no longer takes transports. Reports each sign-in and
// each failure of a signed-in channel; a failed registration only while nothing has been reported.
void run_relay_registration(RelayRegistration& registration);

}  // namespace tavrik_session::share
