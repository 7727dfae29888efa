#pragma once
// Asking the home router to forward this machine's listening TCP port: PCP first, then NAT-PMP,
// both over UDP to the router's port 5351. The requests, the rules an answer must pass, the
// renewal rhythm and the deletion requests are all here; the thread that keeps a mapping alive
// belongs to the session engine.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tavrik-net/error.hpp"
#include "tavrik-net/ip_address.hpp"
#include "tavrik-net/transport.hpp"

namespace tavrik_net::portmap {

enum class Protocol : std::uint8_t {
  Pcp = 0,
  NatPmp = 1,
};

// "PCP" or "NAT-PMP".
std::string_view protocol_text(Protocol protocol);

struct Mapping {
  std::chrono::seconds lifetime{0};
  ip::V4 gateway{};
  std::uint16_t external_port = 0;
  std::uint16_t internal_port = 0;
  Protocol protocol = Protocol::Pcp;
  // None when the router did not say what the outside world sees.
  std::optional<ip::Address> external_address;

  friend bool operator==(const Mapping&, const Mapping&) = default;
};

// A router that may be asked, and this machine's own address on the router's network.
struct Candidate {
  ip::V4 gateway{};
  ip::V4 local{};
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

inline constexpr std::uint16_t gateway_port = 5351;
inline constexpr std::chrono::seconds requested_lifetime{7200};
inline constexpr transport::Duration answer_wait = std::chrono::milliseconds(250);
// Same in every request, so that asking again renews the mapping rather than making a second one.
inline constexpr std::string_view pcp_nonce = "Tavrik-map-1";

inline constexpr std::size_t pcp_size = 60;
inline constexpr std::size_t natpmp_map_size = 12;

// For each IPv4 address a.b.c.d (loopback, link-local and 0.0.0.0 skipped; IPv6 ignored), the
// routers a.b.c.1 and a.b.c.254, in that order, leaving out the machine's own address and any
// router already listed.
std::vector<Candidate> likely_gateways(std::span<const ip::Address> local_addresses);

// The first mapping a likely router grants for TCP `internal_port`, nothing when none does. Fails
// only when the UDP socket cannot be prepared.
std::expected<std::optional<Mapping>, NetError> open(std::uint16_t internal_port,
                                                     std::span<const ip::Address> local_addresses);

// `open` with the routers, their port and the wait for each answer given: PCP then NAT-PMP for
// each candidate in order, one datagram read per request, no retries.
struct Asking {
  std::vector<Candidate> candidates;
  std::uint16_t server_port = gateway_port;
  transport::Duration wait = answer_wait;
};
std::expected<std::optional<Mapping>, NetError> open_with(std::uint16_t internal_port, const Asking& asking);

// How long to keep a mapping before asking again: half its lifetime, and never less than a second,
// so that a router granting a lifetime of one second cannot turn renewal into a flood.
std::chrono::milliseconds renewal_wait(const Mapping& mapping);

// The requests, byte for byte.
std::array<std::uint8_t, pcp_size> pcp_map_request(std::uint16_t internal_port, std::uint16_t suggested_port,
                                                   const ip::V4& local, std::chrono::seconds lifetime);
std::array<std::uint8_t, natpmp_map_size> natpmp_map_request(std::uint16_t internal_port,
                                                             std::uint16_t suggested_port,
                                                             std::chrono::seconds lifetime);
std::array<std::uint8_t, 2> natpmp_address_request();

// What a successful answer grants; nothing for an answer that is short, foreign, unsuccessful or
// grants a lifetime of 0 (which routers use to say a mapping is gone).
struct Grant {
  std::chrono::seconds lifetime{0};
  std::uint16_t internal_port = 0;
  std::uint16_t external_port = 0;
  std::optional<ip::Address> external_address;  // PCP only
  friend bool operator==(const Grant&, const Grant&) = default;
};
std::optional<Grant> parse_pcp_answer(std::span<const std::uint8_t> datagram);
std::optional<Grant> parse_natpmp_map_answer(std::span<const std::uint8_t> datagram);
std::optional<ip::V4> parse_natpmp_address_answer(std::span<const std::uint8_t> datagram);

// The request that gives `mapping` up: for NAT-PMP 12 bytes asking for lifetime 0; for PCP the
// 60-byte MAP request with lifetime 0, the mapping's external port as the suggestion and the
// local address that `likely_gateways` pairs with the mapping's router (0.0.0.0 when none does).
std::vector<std::uint8_t> deletion_request(const Mapping& mapping, std::span<const ip::Address> local_addresses);

// Sends `deletion_request` once from a fresh socket to the mapping's router at `server_port`;
// the answer is not awaited. Fails only when the socket cannot be prepared; a send that fails is
// no error, since a router that lost the mapping already is fine.
std::expected<void, NetError> send_deletion(const Mapping& mapping, std::span<const ip::Address> local_addresses,
                                            std::uint16_t server_port = gateway_port);

}  // namespace tavrik_net::portmap

template <>
struct fmt::formatter<tavrik_net::portmap::Protocol> : fmt::formatter<std::string_view> {
  auto format(tavrik_net::portmap::Protocol p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tavrik_net::portmap::protocol_text(p), ctx);
  }
};
