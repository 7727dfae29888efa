#pragma once
// Everything one thread needs to code tiles: its compressors, the buffers one tile passes through,
// and the records it has written. One per thread of an encoder; nothing in it is shared.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "deflate.hpp"
#include "tavrik-codec/encoder.hpp"

namespace tavrik_codec::detail {

// The pictures one frame's tiles are read from and kept in.
struct TileSource {
  const std::uint8_t* frame = nullptr;  // the captured frame's bytes
  std::uint64_t stride = 0;             // of the captured frame
  std::uint8_t* retained = nullptr;     // the receiver's picture, rows of width × 4 bytes
  std::size_t retained_stride = 0;
  bool key = false;                     // every tile is taken, none compared
  std::uint8_t level = 1;               // of raw payloads
};

// How the tiles a coder handled came out, summed.
struct TileCounts {
  std::uint64_t tiles = 0, solid = 0, palette16 = 0, palette256 = 0, raw = 0, skipped = 0, raw_bytes = 0;
  TileCounts& operator+=(const TileCounts& o);
};

// Where one tile's record went: `length` bytes at `offset` of a coder's output (0 when the tile
// had not changed and was left out).
struct Placed {
  std::size_t coder = 0, offset = 0, length = 0;
};

class TileCoder {
 public:
  explicit TileCoder(std::uint8_t shift);

  // Forgets the records of the last frame; the buffers stay.
  void begin() {
    used_ = 0;
    counts_ = {};
  }
  // Compares (unless the frame is a key frame), copies the tile into the retained picture and
  // appends its record to this coder's output. Different tiles may be coded at once by different
  // coders: each touches only its own tile's part of the retained picture.
  Placed code(const encode::Tile& tile, const TileSource& source);

  const std::uint8_t* output() const { return out_.data(); }
  const TileCounts& counts() const { return counts_; }
  // Makes the compressor for a level now, so that no worker has to.
  void prepare(std::uint8_t level) { (void)compressor(level); }

 private:
  libdeflate_compressor* compressor(std::uint8_t level);
  // Numbers the tile's colours by first occurrence into `indices_`; 0 when there are more than 256.
  std::size_t number_colours(std::size_t count);
  // [count mod 256][colours][indices], nibbles for 16 colours or fewer; returns its length.
  std::size_t pack_palette(std::size_t n, std::size_t count);
  // Appends the record of the tile whose pixels are in `pixels_`.
  std::size_t append_record(const encode::Tile& tile, std::uint8_t level);

  static constexpr std::size_t kPaletteSlots = 512;  // at most 256 colours: the table stays at most half full
  struct Slot {
    std::uint32_t generation = 0;
    std::uint32_t colour = 0;
    std::uint32_t index = 0;
  };

  std::array<Compressor, 11> compressors_;  // by level, made when first needed
  std::vector<std::uint8_t> out_;           // this frame's records; only ever grows
  std::size_t used_ = 0;
  TileCounts counts_;
  std::vector<std::uint32_t> pixels_;  // one tile's pixels, rows back to back
  std::vector<std::uint8_t> indices_;  // one palette index per pixel
  std::vector<std::uint8_t> palette_payload_;
  std::vector<std::uint8_t> palette_deflated_;
  std::array<std::uint32_t, 256> colours_{};
  std::array<Slot, kPaletteSlots> slots_{};
  std::uint32_t generation_ = 0;
};

}  // namespace tavrik_codec::detail
