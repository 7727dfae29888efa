// Finding a router that forwards our port, and giving the mapping up again.

#include <algorithm>

#include "tavrik-net/portmap.hpp"
#include "udp/udp_socket.hpp"

namespace tavrik_net::portmap {
namespace {

// The buffer for a PCP answer. NAT-PMP answers are read into only its first natpmp_read_limit
// bytes.
constexpr std::size_t pcp_read_limit = 1100;
constexpr std::size_t natpmp_read_limit = 64;

// Sends one request and reads one datagram; only a datagram from the router itself counts.
template <class Parse>
auto ask(udp::Socket& socket, const ip::V4& gateway, std::uint16_t port, std::span<const std::uint8_t> request,
         std::span<std::uint8_t> buffer, Parse parse) -> decltype(parse(std::span<const std::uint8_t>{})) {
  // A failed send, a timeout, or a datagram from any sender other than the gateway gives nullopt,
  // and the caller moves on to the next protocol or candidate. `parse` sees only the bytes that
  // actually arrived.
  if (!socket.send_to(request, udp::v4_socket_address(gateway, port))) return std::nullopt;
  auto got = socket.receive(buffer);
  if (!got || got->from != gateway) return std::nullopt;
  return parse(std::span<const std::uint8_t>(buffer.first(got->size)));
}

std::optional<Mapping> ask_one(udp::Socket& socket, const Candidate& candidate, std::uint16_t internal_port,
                               std::uint16_t server_port) {
  std::array<std::uint8_t, pcp_read_limit> buffer;
  const auto& gateway = candidate.gateway;

  // PCP is tried first and asks for the same external port as the internal one. NAT-PMP follows on
  // the same socket and gateway only when PCP gives no usable grant.
  auto pcp = pcp_map_request(internal_port, internal_port, candidate.local, requested_lifetime);
  if (auto grant = ask(socket, gateway, server_port, pcp, buffer, parse_pcp_answer)) {
    return Mapping{grant->lifetime, gateway, grant->external_port, grant->internal_port, Protocol::Pcp,
                   grant->external_address};
  }

  auto small = std::span(buffer).first(natpmp_read_limit);
  auto natpmp = natpmp_map_request(internal_port, internal_port, requested_lifetime);
  auto grant = ask(socket, gateway, server_port, natpmp, small, parse_natpmp_map_answer);
  if (!grant) return std::nullopt;
  Mapping mapping{grant->lifetime, gateway, grant->external_port, grant->internal_port, Protocol::NatPmp, {}};
  // The NAT-PMP map answer carries no external address, so a second request asks for it. If that
  // request fails, the mapping is still returned, without an address.
  if (auto outside = ask(socket, gateway, server_port, natpmp_address_request(), small, parse_natpmp_address_answer)) {
    mapping.external_address = *outside;
  }
  return mapping;
}

}  // namespace

std::vector<Candidate> likely_gateways(std::span<const ip::Address> local_addresses) {
  std::vector<Candidate> out;
  for (const auto& address : local_addresses) {
    const auto* v4 = std::get_if<ip::V4>(&address);
    if (v4 == nullptr) continue;
    const auto& a = *v4;
    // Loopback (127.x), link-local (169.254.x) and the unspecified address are skipped; none of
    // them has a router worth asking.
    if (a[0] == 127 || (a[0] == 169 && a[1] == 254) || a == ip::V4{}) continue;
    for (std::uint8_t last : {std::uint8_t{1}, std::uint8_t{254}}) {
      ip::V4 gateway{a[0], a[1], a[2], last};
      bool listed = std::any_of(out.begin(), out.end(), [&](const Candidate& c) { return c.gateway == gateway; });
      if (gateway != a && !listed) out.push_back({gateway, a});
    }
  }
  return out;
}

std::expected<std::optional<Mapping>, NetError> open(std::uint16_t internal_port,
                                                     std::span<const ip::Address> local_addresses) {
  return open_with(internal_port, Asking{likely_gateways(local_addresses)});
}

std::expected<std::optional<Mapping>, NetError> open_with(std::uint16_t internal_port, const Asking& asking) {
  // With no candidates, no socket is opened and the result is "no mapping" rather than an error.
  // Only setup failures become errors; a router that never answers gives nullopt.
  if (asking.candidates.empty()) return std::nullopt;
  auto socket = udp::Socket::bind_any(0);
  if (!socket) return std::unexpected(NetError::io("opening a socket to talk to the router", socket.error()));
  if (auto set = socket->set_read_timeout(asking.wait); !set) {
    return std::unexpected(NetError::io("setting a timeout on the router socket", set.error()));
  }
  // Candidates are tried in order and the first grant wins. Each question waits at most
  // `asking.wait` for its answer.
  for (const auto& candidate : asking.candidates) {
    if (auto mapping = ask_one(*socket, candidate, internal_port, asking.server_port)) return mapping;
  }
  return std::nullopt;
}

std::expected<void, NetError> send_deletion(const Mapping& mapping, std::span<const ip::Address> local_addresses,
                                            std::uint16_t server_port) {
  auto socket = udp::Socket::bind_any(0);
  if (!socket) return std::unexpected(NetError::io("opening a socket to talk to the router", socket.error()));
  if (auto set = socket->set_read_timeout(answer_wait); !set) {
    return std::unexpected(NetError::io("setting a timeout on the router socket", set.error()));
  }
  // The send's outcome is not checked and no answer is read, so the result tells only whether the
  // socket could be set up.
  socket->send_to(deletion_request(mapping, local_addresses), udp::v4_socket_address(mapping.gateway, server_port));
  return {};
}

}  // namespace tavrik_net::portmap
