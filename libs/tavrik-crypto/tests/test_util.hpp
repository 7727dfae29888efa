/*
 * Builds test inputs: hex text becomes byte vectors or fixed arrays and bytes become hex again,
 * text is viewed as bytes, and arrays are filled with one byte.
 */
#pragma once
// Small helpers for the crypto tests.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-base/text.hpp"
#include "tavrik-crypto/hex.hpp"

namespace tavrik_crypto::testing {

// value() throws when from_hex rejects the text, so a malformed literal ends the test with an
// error.
inline std::vector<std::uint8_t> hex(std::string_view text) { return from_hex(text).value(); }

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  auto bytes = hex(text);
  std::array<std::uint8_t, N> out{};
  // Copies at most N bytes. With N=4, "aabb" gives aa bb 00 00, and longer text is cut to its
  // first four bytes.
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) { return tavrik_base::to_hex(bytes); }

inline std::span<const std::uint8_t> bytes_of(std::string_view text) { return tavrik_base::as_bytes(text); }

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t value) {
  std::array<std::uint8_t, N> out;
  out.fill(value);
  return out;
}

}  // namespace tavrik_crypto::testing
