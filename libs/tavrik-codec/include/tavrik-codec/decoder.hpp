#pragma once
// The decoder paints codec frames into a surface it keeps. Every byte it reads is bounds-checked,
// and inflating stops at what a tile can use, so a crafted frame costs no more memory than its
// tiles need.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <tavrik-pal/damage.hpp>
#include <tavrik-pal/rect.hpp>

#include "tavrik-codec/error.hpp"
#include "tavrik-codec/format.hpp"

namespace tavrik_codec::detail {
struct TileInflater;
}

namespace tavrik_codec::decode {

struct DecodeStats {
  std::uint64_t tiles = 0;   // tile records in the frame
  std::uint64_t bytes = 0;   // the frame's length
  std::uint64_t pixels = 0;  // width × height summed over its tiles
  std::uint64_t decode_micros = 0;
};

// The pixels of one tile, width × height × 4 bytes row by row.
std::expected<std::vector<std::uint8_t>, CodecError> decode_tile(std::uint8_t method,
                                                                 std::span<const std::uint8_t> payload,
                                                                 std::uint32_t width, std::uint32_t height);

// One per receiving session or recording, used by one thread.
class ScreenDecoder {
 public:
  ScreenDecoder();
  ~ScreenDecoder();
  ScreenDecoder(ScreenDecoder&&) noexcept;
  ScreenDecoder& operator=(ScreenDecoder&&) noexcept;

  // Paints one codec frame. On failure, a new size and the tiles before the failing one stay.
  std::expected<DecodeStats, CodecError> decode(std::span<const std::uint8_t> frame);

  // Another size clears the surface to zero bytes, clears `complete` and damages it whole; the
  // same size keeps everything.
  void resize(std::uint32_t width, std::uint32_t height);

  // Copies a tile's pixels (rect.width × rect.height × 4 bytes) into the surface; the rectangle
  // must lie inside it.
  void blit(const tavrik_pal::frame::Rect& rect, std::span<const std::uint8_t> pixels);

  // width × height pixels of 4 bytes, rows without gaps, in the byte order the sender used.
  const std::vector<std::uint8_t>& surface() const { return surface_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // A key frame has been painted since the surface took its size.
  bool complete() const { return complete_; }
  // What was painted since the owner last emptied it. It never grows past the surface's tile
  // count: beyond that it becomes whole.
  tavrik_pal::frame::DamageSet& damage() { return damage_; }
  const tavrik_pal::frame::DamageSet& damage() const { return damage_; }

 private:
  std::expected<void, CodecError> paint_tile(std::uint8_t method, std::span<const std::uint8_t> payload,
                                             const tavrik_pal::frame::Rect& rect);

  std::vector<std::uint8_t> surface_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool complete_ = false;
  tavrik_pal::frame::DamageSet damage_;
  std::unique_ptr<detail::TileInflater> inflater_;
};

}  // namespace tavrik_codec::decode
