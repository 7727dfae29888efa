#pragma once
// The plain bitmap files `probe --save` and `play --save` write: a 54-byte header (no colour
// masks), 32 bits a pixel, no compression.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavrik-base/os_error.hpp"

namespace tavrik::bitmap {

inline constexpr std::uint32_t kHeaderSize = 54;

enum class Rows { TopDown, BottomUp };
enum class Alpha { Opaque, AsItIs };  // each pixel's fourth byte: 0xFF, or copied

// The whole file for `height` rows of `width` pixels that lie `stride` bytes apart in `pixels`
// (each row at least width × 4 bytes). Nothing when the picture is too large for the header's
// 32-bit fields.
std::optional<std::vector<std::uint8_t>> file_bytes(std::span<const std::uint8_t> pixels, std::uint64_t stride,
                                                    std::uint32_t width, std::uint32_t height, Rows rows, Alpha alpha);

// Saves `bytes` as the whole file: written beside it and given its name once complete, so a
// failure leaves nothing cut short under the name (mode 0666 less the umask).
std::expected<void, tavrik_base::OsError> write_file(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace tavrik::bitmap
