#pragma once
// HMAC-SHA256 and the HKDF built on it, on libcrypto.

#include <array>
#include <cstdint>
#include <span>

#include "tavrik-crypto/hash.hpp"

namespace tavrik_crypto::detail {

// HMAC-SHA256 (RFC 2104) under `key` of `first` followed by `second`.
Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> first,
                   std::span<const std::uint8_t> second = {});

// Noise's HKDF with two outputs: temp = HMAC(ck, ikm), out1 = HMAC(temp, 0x01), out2 =
// HMAC(temp, out1 ‖ 0x02). That is HKDF-SHA256 (RFC 5869) with the chaining key as salt, no info
// and 64 bytes of output, which `out` receives as out1 ‖ out2. `input_key_material` may be empty.
void hkdf2(const Digest& chaining_key, std::span<const std::uint8_t> input_key_material,
           std::span<std::uint8_t, 64> out);

}  // namespace tavrik_crypto::detail
