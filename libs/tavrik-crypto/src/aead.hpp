#pragma once
// ChaCha20-Poly1305 as Noise uses it: the IETF construction (RFC 8439) with the nonce
// 4 zero bytes ‖ the 64-bit counter little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrik_crypto::detail {

using AeadKey = std::array<std::uint8_t, 32>;
inline constexpr std::size_t aead_tag = 16;

// Writes `length` + 16 bytes to `out`; `out` may equal `plaintext` (in place).
void aead_encrypt(const AeadKey& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                  const std::uint8_t* plaintext, std::size_t length, std::uint8_t* out);
// Opens `length` ≥ 16 bytes into `length` − 16 bytes at `out` (which may equal `ciphertext`);
// false when the tag does not match.
bool aead_decrypt(const AeadKey& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                  const std::uint8_t* ciphertext, std::size_t length, std::uint8_t* out);

// Misuse by our own caller (a buffer of the wrong size): stop, as libsodium does.
[[noreturn]] void misuse(const char* what);

}  // namespace tavrik_crypto::detail
