#pragma once
// The encoder keeps the picture the receiver has and turns each captured frame into one codec frame
// holding only the tiles that changed, each as one colour, a small or large palette, or raw
// pixels, whichever is smallest.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <tavrik-pal/damage.hpp>
#include <tavrik-pal/frame.hpp>

#include "tavrik-codec/error.hpp"
#include "tavrik-codec/format.hpp"

namespace tavrik_codec::detail {
class TileCoder;
class TilePool;
struct Placed;
struct TileSource;
}  // namespace tavrik_codec::detail

namespace tavrik_codec::encode {

// One grid tile.
struct Tile {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Tile&, const Tile&) = default;
};

// The grid tiles (cells of 2^shift pixels, cut at the right and bottom edges) that the damage
// touches, each once, ordered by y then x. Rectangles are clipped to the picture first.
std::vector<Tile> tiles_for(const tavrik_pal::frame::DamageSet& damage, std::uint32_t width, std::uint32_t height,
                            std::uint8_t shift);

struct EncodedFrame {
  std::vector<std::uint8_t> bytes;  // the codec frame
  std::uint64_t sequence = 0;       // the captured frame's
  std::uint64_t tiles = 0;          // tile records written
  std::uint64_t solid = 0;
  std::uint64_t palette16 = 0;
  std::uint64_t palette256 = 0;
  std::uint64_t raw = 0;
  std::uint64_t skipped = 0;    // damaged tiles left out because they had not changed
  std::uint64_t raw_bytes = 0;  // width × height × 4 summed over the tiles written
  std::uint64_t wire_bytes = 0;
  std::uint64_t encode_micros = 0;

  // Every tile of the picture is present (flags bit 0 of the frame).
  bool key_frame() const { return bytes.size() > 8 && (bytes[8] & kKeyFrameFlag) != 0; }
};

// Totals over all successful calls, with the meanings of the same fields of EncodedFrame.
struct EncoderTotals {
  std::uint64_t tiles = 0, solid = 0, palette16 = 0, palette256 = 0, raw = 0, skipped = 0;
  std::uint64_t raw_bytes = 0, wire_bytes = 0, encode_micros = 0;
  friend bool operator==(const EncoderTotals&, const EncoderTotals&) = default;
};

// How many threads an encoder should code tiles on here: the processors this process may run on,
// at most 4 (a key frame has only a few hundred tiles to share out).
std::size_t suggested_threads();

// One per sending session, called from one thread at a time.
class ScreenEncoder {
 public:
  // shift is the log2 of the tile edge (3 to 8); level the DEFLATE level of raw payloads (0 to 10).
  // With threads above 1 the tiles of a large frame are coded on that many threads (the calling
  // one and helpers the encoder owns); the frame's bytes are the same whatever the number.
  explicit ScreenEncoder(std::uint8_t shift = kDefaultShift, std::uint8_t level = 1, std::size_t threads = 1);
  ~ScreenEncoder();
  ScreenEncoder(ScreenEncoder&&) noexcept;
  ScreenEncoder& operator=(ScreenEncoder&&) noexcept;

  // Encodes against the retained picture and updates it. After any failure the retained picture is
  // emptied, so the next frame is a key frame.
  std::expected<EncodedFrame, CodecError> encode(const tavrik_pal::frame::Frame& frame);

  // Empties the retained picture: the next frame is a key frame.
  void reset();

  // Levels above 10 are taken as 10.
  void set_level(std::uint8_t level);
  std::uint8_t level() const { return level_; }
  std::uint8_t shift() const { return shift_; }
  // The threads tiles are coded on: 1 plus the helpers that could be started.
  std::size_t threads() const;

  // The receiver's picture after the last frame (rows of width × 4 bytes); empty before the first
  // frame and after reset.
  std::span<const std::uint8_t> retained() const { return {retained_.get(), retained_size_}; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const EncoderTotals& totals() const { return totals_; }

 private:
  // Codes the tiles on every thread, each taking the next tile not yet taken.
  void code_tiles(const std::vector<Tile>& tiles, const detail::TileSource& source);

  std::uint8_t shift_;
  std::uint8_t level_;
  // Not a vector: a key frame overwrites every byte, so growing it must not clear it first.
  std::unique_ptr<std::uint8_t[]> retained_;
  std::size_t retained_size_ = 0;
  std::size_t retained_capacity_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  EncoderTotals totals_;
  std::vector<std::unique_ptr<detail::TileCoder>> coders_;  // one per thread
  std::vector<detail::Placed> placed_;                      // per tile of the frame being coded
  std::unique_ptr<detail::TilePool> pool_;                  // none with one thread
};

}  // namespace tavrik_codec::encode
