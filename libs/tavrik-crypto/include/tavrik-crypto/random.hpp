#pragma once
// Random bytes straight from the operating system. Unlike a user-space generator this can fail,
// and the failure is reported rather than aborting the program.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "tavrik-crypto/error.hpp"

namespace tavrik_crypto {

// Fills `out` in chunks of at most 256 bytes, one entropy request per chunk; an empty buffer
// asks for nothing. On failure the bytes written so far stay, but the whole buffer is unusable.
std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out);

// The shape of getentropy(3): fill `length` (≤ 256) bytes, return 0, or -1 with errno set.
using EntropySource = int (*)(void* buffer, std::size_t length);

// Replaces the entropy source for the whole process (tests only); nullptr restores getentropy.
// Gives the previous source.
EntropySource set_entropy_source(EntropySource source);

}  // namespace tavrik_crypto
