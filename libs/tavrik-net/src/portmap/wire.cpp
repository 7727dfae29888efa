// The port-mapping requests and answers, byte for byte (all numbers big-endian).

#include <algorithm>

#include "tavrik-base/bytes.hpp"
#include "tavrik-net/portmap.hpp"

namespace tavrik_net::portmap {
namespace {

using tavrik_base::load_be16;
using tavrik_base::load_be32;
using tavrik_base::store_be16;
using tavrik_base::store_be32;

constexpr std::uint8_t pcp_version = 2;
constexpr std::uint8_t pcp_map = 1;
constexpr std::uint8_t pcp_answer_bit = 0x80;
constexpr std::uint8_t tcp_protocol = 6;
constexpr std::uint8_t natpmp_map_tcp = 2;
constexpr std::uint8_t natpmp_answer_bit = 128;
constexpr std::size_t natpmp_map_answer_size = 16;
constexpr std::size_t natpmp_address_answer_size = 12;

// The lifetime as the 32-bit count of seconds that the requests carry.
std::uint32_t seconds(std::chrono::seconds lifetime) { return static_cast<std::uint32_t>(lifetime.count()); }

// ::ffff:a.b.c.d, the form PCP gives an IPv4 address in its 16-byte fields.
void store_mapped_v4(std::uint8_t* p, const ip::V4& address) {
  std::fill(p, p + 10, 0);
  p[10] = 0xFF;
  p[11] = 0xFF;
  std::copy(address.begin(), address.end(), p + 12);
}

std::optional<ip::Address> read_pcp_address(const std::uint8_t* p) {
  // A field of all zero bytes means no address was given. A mapped IPv4 address becomes a V4, and
  // any other value a V6.
  if (std::all_of(p, p + 16, [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  if (std::all_of(p, p + 10, [](std::uint8_t b) { return b == 0; }) && p[10] == 0xFF && p[11] == 0xFF) {
    return ip::V4{p[12], p[13], p[14], p[15]};
  }
  ip::V6 v6;
  std::copy(p, p + 16, v6.begin());
  return v6;
}

}  // namespace

std::string_view protocol_text(Protocol protocol) { return protocol == Protocol::Pcp ? "PCP" : "NAT-PMP"; }

std::chrono::milliseconds renewal_wait(const Mapping& mapping) {
  // Renews at half the granted lifetime, but never sooner than one second. A 7200 s grant waits
  // 3600 s; a 1 s grant waits 1 s rather than 500 ms.
  return std::max<std::chrono::milliseconds>(std::chrono::milliseconds(mapping.lifetime) / 2, std::chrono::seconds(1));
}

std::array<std::uint8_t, pcp_size> pcp_map_request(std::uint16_t internal_port, std::uint16_t suggested_port,
                                                   const ip::V4& local, std::chrono::seconds lifetime) {
  // Zero-filled first, so every byte not set below stays zero.
  std::array<std::uint8_t, pcp_size> out{};
  out[0] = pcp_version;
  out[1] = pcp_map;
  // Layout as written here: lifetime at 4, the local address in bytes 8 to 23, the nonce from 24,
  // protocol at 36, internal port at 40, suggested external port at 42.
  store_be32(&out[4], seconds(lifetime));
  store_mapped_v4(&out[8], local);
  std::copy(pcp_nonce.begin(), pcp_nonce.end(), &out[24]);
  out[36] = tcp_protocol;
  store_be16(&out[40], internal_port);
  store_be16(&out[42], suggested_port);
  return out;
}

std::array<std::uint8_t, natpmp_map_size> natpmp_map_request(std::uint16_t internal_port,
                                                             std::uint16_t suggested_port,
                                                             std::chrono::seconds lifetime) {
  std::array<std::uint8_t, natpmp_map_size> out{};
  // Byte 0 stays zero, the value the answers are checked for. Then come the TCP mapping opcode,
  // internal port at 4, suggested port at 6 and lifetime at 8.
  out[1] = natpmp_map_tcp;
  store_be16(&out[4], internal_port);
  store_be16(&out[6], suggested_port);
  store_be32(&out[8], seconds(lifetime));
  return out;
}

std::array<std::uint8_t, 2> natpmp_address_request() { return {0, 0}; }

std::optional<Grant> parse_pcp_answer(std::span<const std::uint8_t> d) {
  // An answer is accepted only if it is long enough, carries the same version, echoes the map
  // opcode with the answer bit set, and has a zero byte 3.
  if (d.size() < pcp_size || d[0] != pcp_version || d[1] != (pcp_answer_bit | pcp_map) || d[3] != 0) {
    return std::nullopt;
  }
  Grant grant{std::chrono::seconds(load_be32(&d[4])), load_be16(&d[40]), load_be16(&d[42]),
              read_pcp_address(&d[44])};
  // A zero lifetime is refused. ask_one then falls back to NAT-PMP, or the caller moves on to the
  // next candidate.
  if (grant.lifetime.count() == 0) return std::nullopt;
  return grant;
}

std::optional<Grant> parse_natpmp_map_answer(std::span<const std::uint8_t> d) {
  // Version byte zero, the TCP map opcode with the answer bit set, and zero in bytes 2 and 3;
  // otherwise the answer is ignored.
  if (d.size() < natpmp_map_answer_size || d[0] != 0 || d[1] != (natpmp_answer_bit | natpmp_map_tcp) ||
      load_be16(&d[2]) != 0) {
    return std::nullopt;
  }
  // Internal port at 8, external port at 10 and lifetime at 12. This answer carries no external
  // address.
  Grant grant{std::chrono::seconds(load_be32(&d[12])), load_be16(&d[8]), load_be16(&d[10]), std::nullopt};
  if (grant.lifetime.count() == 0) return std::nullopt;
  return grant;
}

std::optional<ip::V4> parse_natpmp_address_answer(std::span<const std::uint8_t> d) {
  if (d.size() < natpmp_address_answer_size || d[0] != 0 || d[1] != natpmp_answer_bit || load_be16(&d[2]) != 0) {
    return std::nullopt;
  }
  return ip::V4{d[8], d[9], d[10], d[11]};
}

// A deletion is a map request with a zero lifetime. For NAT-PMP the suggested port is zero as
// well.
std::vector<std::uint8_t> deletion_request(const Mapping& mapping, std::span<const ip::Address> local_addresses) {
  if (mapping.protocol == Protocol::NatPmp) {
    auto bytes = natpmp_map_request(mapping.internal_port, 0, std::chrono::seconds(0));
    return {bytes.begin(), bytes.end()};
  }
  // PCP needs the local address the mapping was made from. It is found again by matching the
  // mapping's gateway against the candidates that likely_gateways derives from the current
  // addresses, and it stays the default V4 if none matches.
  ip::V4 local{};
  for (const auto& candidate : likely_gateways(local_addresses)) {
    if (candidate.gateway == mapping.gateway) {
      local = candidate.local;
      break;
    }
  }
  auto bytes = pcp_map_request(mapping.internal_port, mapping.external_port, local, std::chrono::seconds(0));
  return {bytes.begin(), bytes.end()};
}

}  // namespace tavrik_net::portmap
