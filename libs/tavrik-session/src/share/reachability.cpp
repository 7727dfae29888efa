// Reachability from another network: this machine's addresses, the probes, the report and the
// keeping of a router mapping.

#include "tavrik-session/share/reachability.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "tavrik-base/fd.hpp"
#include "tavrik-session/identity.hpp"

namespace tavrik_session {
namespace {

using tavrik_net::ip::Address;
using tavrik_net::ip::V4;
using tavrik_net::ip::V6;

bool worth_listing(const Address& address) {
  if (const auto* v4 = std::get_if<V4>(&address)) return *v4 != V4{} && (*v4)[0] != 127;
  const auto& v6 = std::get<V6>(address);
  V6 loopback{};
  loopback[15] = 1;
  return v6 != V6{} && v6 != loopback;
}

// Skips an empty result, an address not worth listing and one already in the list, so the list
// keeps the order in which addresses were first found.
void add(std::vector<Address>& list, const std::optional<Address>& address) {
  if (address && worth_listing(*address) && std::find(list.begin(), list.end(), *address) == list.end()) {
    list.push_back(*address);
  }
}

// The address the system would send from towards `target`. Connecting a UDP socket only picks
// the route; no datagram leaves.
template <class SocketAddress>
std::optional<Address> outward_address(const SocketAddress& target) {
  // Reads the family through the generic header, so SocketAddress must begin with a
  // sockaddr-compatible family field, as sockaddr_in and sockaddr_in6 do.
  int family = reinterpret_cast<const sockaddr*>(&target)->sa_family;
  tavrik_base::Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  // Binding to the wildcard of the same family, port 0, leaves the choice of source address to the
  // kernel at connect time.
  SocketAddress any{};
  reinterpret_cast<sockaddr*>(&any)->sa_family = static_cast<sa_family_t>(family);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // Connect is retried only when a signal interrupted it; any other failure, such as no route for
  // that family, gives nothing for it.
  int connected;
  do {
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  // After the connect, the socket's local name is the source address the system chose for that
  // route.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  return tavrik_net::ip::from_sockaddr(reinterpret_cast<const sockaddr*>(&local), length);
}

}  // namespace

std::vector<Address> local_addresses() { return local_addresses_named(identity::machine_name()); }

// The result lists the IPv4 route's source first, then the IPv6 one, then what the resolver gives
// for `machine_name`, each only once. It is empty when none of these yields a listable address.
std::vector<Address> local_addresses_named(std::string_view machine_name) {
  std::vector<Address> out;

  // Documentation addresses: never dialled, only routed to.
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(9);
  inet_pton(AF_INET, "203.0.113.1", &v4.sin_addr);
  add(out, outward_address(v4));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(9);
  inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  add(out, outward_address(v6));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  std::string name(machine_name);
  // A lookup that fails only leaves out the resolver's addresses; the routed ones found above are
  // still returned.
  if (::getaddrinfo(name.c_str(), "0", &hints, &found) == 0) {
    // Frees the resolver's list on every way out of this block.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    for (auto* a = found; a != nullptr; a = a->ai_next) add(out, tavrik_net::ip::from_sockaddr(a->ai_addr, a->ai_addrlen));
  }
  return out;
}

}  // namespace tavrik_session

namespace tavrik_session::share {

using tavrik_net::portmap::Mapping;
using tavrik_net::portmap::protocol_text;

namespace {

// Whether somebody on the internet could dial `address`. A router behind a carrier's NAT, or
// behind a second router at home, names an outside address that is itself private: a mapping
// there reaches no further than the next router out.
bool reachable_from_the_internet(const tavrik_net::ip::Address& address) {
  if (const auto* v4 = std::get_if<tavrik_net::ip::V4>(&address)) {
    const auto a = (*v4)[0], b = (*v4)[1];
    return !(a == 0 || a == 10 || a == 127 || (a == 100 && (b & 0xC0) == 64) || (a == 169 && b == 254) ||
             (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) || a >= 224);
  }
  const auto& v6 = std::get<tavrik_net::ip::V6>(address);
  // Global unicast only: 2000::/3. Unspecified, loopback, link-local, unique-local and
  // multicast all fall outside it.
  if ((v6[0] & 0xE0) != 0x20) {
    // An IPv4 address in IPv6 form is judged as IPv4.
    static constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(mapped.begin(), mapped.end(), v6.begin())) {
      return reachable_from_the_internet(tavrik_net::ip::V4{v6[12], v6[13], v6[14], v6[15]});
    }
    return false;
  }
  return true;
}

// A mapping whose outside address nobody on the internet can dial is no way in from there.
bool opens_to_the_internet(const std::optional<Mapping>& mapping) {
  // A mapping that came without an outside address never counts as opening a way in.
  return mapping && mapping->external_address && reachable_from_the_internet(*mapping->external_address);
}

}  // namespace

// The cases are tried in order: a mapping with a dialable outside address; a mapping with no
// outside address; a known public address; nothing known. A mapping whose outside address is
// private falls through to the public address. The last field is the warning flag, set only when
// neither a mapping nor a configured relay gives a way in.
ReachabilityReport reachability_report(const std::optional<Mapping>& mapping,
                                       const std::optional<tavrik_net::tcp::SocketAddress>& public_address,
                                       std::uint16_t listening_port, bool relay_configured) {
  if (opens_to_the_internet(mapping)) {
    auto address = tavrik_net::ip::text_with_port(*mapping->external_address, mapping->external_port);
    return {fmt::format("Reachable from anywhere. Your router opened a way in using {}. Tell the other person to "
                        "connect to {}.",
                        protocol_text(mapping->protocol), address),
            address, false};
  }
  if (mapping && !mapping->external_address) {
    return {fmt::format("Your router opened port {} using {}, but would not say what address the outside world "
                        "sees. Look up your public address, or use a relay.",
                        mapping->external_port, protocol_text(mapping->protocol)),
            std::nullopt, true};
  }
  if (public_address) {
    auto address = public_address->text();
    auto seen = fmt::format("Your router would not open a port on request. From another network this machine looks "
                            "like {}, but nothing is forwarding that to it yet. ",
                            address);
    if (relay_configured) {
      return {fmt::format("{}A relay is set up for it instead: once a relay has signed it in, somebody on another "
                          "network reaches it by its twelve digits. Forwarding port {} on the router would make that "
                          "direct, and faster.",
                          seen, listening_port),
              address, false};
    }
    return {fmt::format("{}Either forward port {} on your router to this machine, or set up a relay in the settings, "
                        "which needs nothing changed on the router.",
                        seen, listening_port),
            address, true};
  }
  if (relay_configured) {
    return {"This machine cannot work out how it looks from outside and its router would not open a port, so it "
            "is left to the relays: once one has signed it in, somebody on another network reaches it by its twelve "
            "digits.",
            std::nullopt, false};
  }
  return {"This machine cannot work out how it looks from outside, and its router would not open a port. Somebody "
          "on another network can still reach it through a relay, which needs nothing changed on the router.",
          std::nullopt, true};
}

// The public address is looked up only when it is asked for and no mapping already opens to the
// internet, so a good mapping spares that probe.
Probed probe_reachability(std::uint16_t listening_port, bool map_port, bool find_address, bool relay_configured,
                          const ReachabilityProbes& probes) {
  std::optional<Mapping> mapping;
  if (map_port) {
    auto locals = probes.local_addresses();
    // A failed attempt and a router that grants nothing both leave `mapping` empty.
    if (auto opened = probes.open_mapping(listening_port, locals); opened) mapping = *opened;
  }
  std::optional<tavrik_net::tcp::SocketAddress> public_address;
  if (find_address && !opens_to_the_internet(mapping)) public_address = probes.discover(listening_port);
  auto report = reachability_report(mapping, public_address, listening_port, relay_configured);
  return {std::move(mapping), std::move(report)};
}

// Sleeps until the renewal time in pieces of at most `probes.step`, checking `stop` before each. A
// 30 s wait with a 250 ms step means up to 120 sleeps, and the last one is cut short by the min.
// It then renews, and loops until stopped or refused. The last mapping held is deleted on every
// way out.
void keep_mapping(Mapping mapping, std::uint16_t listening_port, const std::atomic<bool>& stop,
                  const ReachabilityProbes& probes) {
  for (;;) {
    auto wait = tavrik_net::portmap::renewal_wait(mapping);
    for (std::chrono::milliseconds waited{0}; waited < wait && !stop.load(); waited += probes.step) {
      probes.sleep(std::min(probes.step, wait - waited));
    }
    if (stop.load()) break;
    auto locals = probes.local_addresses();
    auto renewed = probes.open_mapping(listening_port, locals);
    // A failed renewal, or a router that grants nothing, ends the renewals. Deletion is still sent
    // for the mapping held last.
    if (!renewed || !*renewed) break;
    mapping = **renewed;
  }
  // The addresses are gathered again for the deletion rather than reused from the last renewal,
  // and the deletion's result is ignored.
  auto locals = probes.local_addresses();
  (void)tavrik_net::portmap::send_deletion(mapping, locals, probes.gateway_port);
}

}  // namespace tavrik_session::share
