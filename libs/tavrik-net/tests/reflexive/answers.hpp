#pragma once
// STUN answers for the tests, put together attribute by attribute.

#include <initializer_list>

#include "support/udp_peer.hpp"
#include "tavrik-base/bytes.hpp"
#include "tavrik-net/reflexive.hpp"

namespace tavrik_net::reflexive::testing {

using tavrik_net::testing::Bytes;
using tavrik_net::testing::hex;

// Type, length, the value and zeros up to a multiple of four.
inline Bytes attribute(std::uint16_t type, const Bytes& value) {
  Bytes out;
  tavrik_base::put_be16(out, type);
  tavrik_base::put_be16(out, static_cast<std::uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  out.resize((out.size() + 3) / 4 * 4, 0);
  return out;
}

// A message of `type` (Binding Success unless said otherwise) for `id` carrying `attributes`.
inline Bytes answer(const TransactionId& id, std::initializer_list<Bytes> attributes, std::uint16_t type = 0x0101) {
  Bytes body;
  for (const auto& a : attributes) body.insert(body.end(), a.begin(), a.end());
  Bytes out;
  tavrik_base::put_be16(out, type);
  tavrik_base::put_be16(out, static_cast<std::uint16_t>(body.size()));
  tavrik_base::put_be32(out, 0x2112A442);
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// 192.0.2.1:3478 as XOR-MAPPED-ADDRESS: port 0x2C84, address E1 12 A6 43.
inline Bytes xor_golden() { return attribute(0x0020, hex("00 01 2C84 E112A643")); }
// 198.51.100.1:1000 as MAPPED-ADDRESS.
inline Bytes mapped_v4() { return attribute(0x0001, hex("00 01 03E8 C6336401")); }

}  // namespace tavrik_net::reflexive::testing
