#pragma once
// How this machine can be reached from another network: its own addresses, a router port mapping
// kept alive while the host runs, the public address STUN servers see, and the one paragraph that
// tells the user what all that means. The host's reachability thread strings these together.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavrik-net/error.hpp"
#include "tavrik-net/ip_address.hpp"
#include "tavrik-net/portmap.hpp"
#include "tavrik-net/reflexive.hpp"
#include "tavrik-net/tcp.hpp"

namespace tavrik_session {

// This machine's own addresses: the IPv4 and then the IPv6 address it would send from to the
// internet (found without sending anything), then what the machine's name resolves to, in the
// resolver's order. Never loopback or unspecified, never one twice; empty when there is nothing.
std::vector<tavrik_net::ip::Address> local_addresses();
// The same, resolving `machine_name` in place of this machine's name.
std::vector<tavrik_net::ip::Address> local_addresses_named(std::string_view machine_name);

}  // namespace tavrik_session

namespace tavrik_session::share {

// What the host tells its user under "from another network".
struct ReachabilityReport {
  std::string text;
  // The address to give other people, when there is one.
  std::optional<std::string> address;
  // Nothing makes this machine reachable from outside without the user's help.
  bool warn = false;

  friend bool operator==(const ReachabilityReport&, const ReachabilityReport&) = default;
};

// The report for what the probes found. A mapping decides alone (an outside address the router
// named, or the port it opened); otherwise the public address STUN saw, if any; `listening_port`
// is the port to forward by hand and `relay_configured` whether a relay carries the machine.
ReachabilityReport reachability_report(const std::optional<tavrik_net::portmap::Mapping>& mapping,
                                       const std::optional<tavrik_net::tcp::SocketAddress>& public_address,
                                       std::uint16_t listening_port, bool relay_configured);

// Everything the reachability steps reach outside themselves, replaceable for tests.
struct ReachabilityProbes {
  std::function<std::expected<std::optional<tavrik_net::portmap::Mapping>, tavrik_net::NetError>(
      std::uint16_t, std::span<const tavrik_net::ip::Address>)>
      open_mapping = tavrik_net::portmap::open;
  std::function<std::optional<tavrik_net::tcp::SocketAddress>(std::uint16_t)> discover = tavrik_net::reflexive::discover;
  std::function<std::vector<tavrik_net::ip::Address>()> local_addresses = tavrik_session::local_addresses;
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
  // How often a waiting mapping looks at the stop flag.
  std::chrono::milliseconds step{250};
  std::uint16_t gateway_port = tavrik_net::portmap::gateway_port;
};

struct Probed {
  std::optional<tavrik_net::portmap::Mapping> mapping;
  ReachabilityReport report;
};

// Asks the router for a mapping of `listening_port` (when `map_port`), then, unless the router
// named an outside address, STUN servers for the public address (when `find_address`); a mapping
// error counts as no mapping. With both off, the report is one of the two "nothing found" cases.
Probed probe_reachability(std::uint16_t listening_port, bool map_port, bool find_address, bool relay_configured,
                          const ReachabilityProbes& probes = {});

// Keeps `mapping` alive until `stop` is set: waits half its lifetime (at least a second) in steps,
// looking at `stop` before each, then asks again with the current addresses; a new mapping
// replaces the old one. When `stop` is set, or a renewal gives nothing, it sends the router one
// request to delete the mapping it holds and returns.
void keep_mapping(tavrik_net::portmap::Mapping mapping, std::uint16_t listening_port, const std::atomic<bool>& stop,
                  const ReachabilityProbes& probes = {});

}  // namespace tavrik_session::share
