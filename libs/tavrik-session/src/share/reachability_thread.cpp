/*
 * Runs one probe and sends its finding to the console once; when a router mapping was obtained, it
 * then renews that mapping until the stop flag is set and deletes it.
 */
#include "reachability_thread.hpp"

namespace tavrik_session::share {

void run_reachability(ReachabilityProbe& probe) {
  auto found = probe_reachability(probe.port, probe.map_port, probe.find_address, probe.relays_configured,
                                  probe.probes);
  (void)probe.events.send(
      ShareEvent::Reachability{std::move(found.report.text), std::move(found.report.address), found.report.warn});
  if (found.mapping) keep_mapping(*found.mapping, probe.port, *probe.stop, probe.probes);
}

}  // namespace tavrik_session::share
