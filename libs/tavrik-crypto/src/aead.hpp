#pragma once

#include <cstddef>

namespace tavrik_crypto::detail {

inline constexpr std::size_t aead_tag = 16;

// Misuse by our own caller (a buffer of the wrong size): stop.
[[noreturn]] void misuse(const char* what);

}  // namespace tavrik_crypto::detail
