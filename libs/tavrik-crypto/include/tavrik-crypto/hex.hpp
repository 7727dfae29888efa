#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrik_crypto {

// Hexadecimal digits (either case) to bytes, after trimming Unicode white space from both ends.
// An odd count or any other character gives nothing; an empty remainder gives an empty vector.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace tavrik_crypto
