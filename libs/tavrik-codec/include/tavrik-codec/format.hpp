#pragma once
// The codec frame format: a 16-byte head ("1CST", width, height, flags, tile shift, tile count,
// reserved), then tile records of an 11-byte head (x, y, width - 1, height - 1, method, payload
// length) and a payload. Little-endian throughout.

#include <array>
#include <cstdint>

namespace tavrik_codec {

inline constexpr std::array<std::uint8_t, 4> kMagic = {0x31, 0x43, 0x53, 0x54};  // "1CST"
inline constexpr std::size_t kFrameHead = 16;
inline constexpr std::size_t kTileHead = 11;
inline constexpr std::uint8_t kKeyFrameFlag = 0x01;
inline constexpr std::uint8_t kDefaultShift = 6;
// The most pixels a decoder accepts (7680 × 4320); the encoder refuses larger pictures too.
inline constexpr std::uint64_t kMaxPixels = 33'177'600;

enum class TileMethod : std::uint8_t {
  Solid = 0,       // one colour, its 4 bytes, not deflated
  Palette16 = 1,   // deflated: count, colours, 4-bit indices (high nibble first)
  Palette256 = 2,  // deflated: count (256 as 0), colours, 8-bit indices
  Raw = 3,         // deflated at the encoder's level: the tile's rows
};

}  // namespace tavrik_codec
