/*
 * Turns a Route into text for people: `route_label` gives one fixed phrase per route, and
 * `path_text` puts the route's numeric value in front of that phrase.
 */
#include "tavrik-net/transport.hpp"

#include <fmt/format.h>

namespace tavrik_net::transport {

std::string_view route_label(Route route) {
  switch (route) {
    case Route::LocalNetwork: return "direct on the local network";
    case Route::Ipv6: return "direct over IPv6";
    case Route::MappedPort: return "direct through a mapped port";
    case Route::HolePunched: return "direct, hole-punched through NAT";
    case Route::PredictedPorts: return "direct, through predicted symmetric NAT ports";
    case Route::Tcp: return "direct over TCP";
    case Route::Tls443: return "direct over TLS on port 443";
    case Route::SystemProxy: return "direct through the system proxy";
    case Route::RelayNode: return "relayed by another Tavrik node, end to end encrypted";
    case Route::RelayServer: return "relayed through a server, end to end encrypted";
  }
  // A value outside the listed routes, such as a number cast to Route, falls out of the switch and
  // gets this text.
  return "unknown route";
}

std::string path_text(Route route) {
  // The prefix is the enum's underlying number, so a route whose value is 5 comes out as "L5 "
  // followed by its label.
  return fmt::format("L{} {}", static_cast<unsigned>(route), route_label(route));
}

}  // namespace tavrik_net::transport
