#pragma once

#include <cstdint>
#include <span>

namespace tavrik_crypto::detail {

// SHA-256 of `label` ‖ `data` written straight to `out`, so that a digest which is a secret (the
// static key of an identity) leaves no copy on the way.
void sha256_to(std::span<const std::uint8_t> label, std::span<const std::uint8_t> data,
               std::span<std::uint8_t, 32> out);

}  // namespace tavrik_crypto::detail
