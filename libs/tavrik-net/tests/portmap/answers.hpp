#pragma once
// Router answers for the tests, each a successful one that a row may spoil a byte of.

#include <fmt/format.h>

#include "support/udp_peer.hpp"

namespace tavrik_net::portmap::testing {

using tavrik_net::testing::Bytes;
using tavrik_net::testing::hex;

// PCP MAP success for 7707 → 7707, lifetime 7200, with the given 16 outside-address bytes
// (203.0.113.7 unless said otherwise).
inline Bytes pcp_answer(std::string_view address = "00000000000000000000FFFFCB007107") {
  // version, answer to MAP, result; lifetime; epoch and reserved; nonce; TCP; ports; address
  return hex(fmt::format("02 81 00 00 00001C20 00000000 0000000000000000 00000000 5461767269 6B2D6D6170 2D31"
                         "06000000 1E1B 1E1B {}",
                         address));
}

// NAT-PMP TCP map success: 7707 → 40000 for 3600 s.
inline Bytes natpmp_answer() { return hex("00 82 0000 0001E240 1E1B 9C40 00000E10"); }

// NAT-PMP outside address: 203.0.113.9.
inline Bytes natpmp_address_answer() { return hex("00 80 0000 0001E240 CB007109"); }

inline Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

}  // namespace tavrik_net::portmap::testing
