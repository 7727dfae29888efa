/*
 * Codes one tile at a time into an output buffer the coder owns. On delta frames a tile that
 * matches the retained picture is skipped. A changed tile is copied into pixels_ and into the
 * retained picture, its colours are numbered, and it is coded as solid, palette or raw, whichever
 * compresses smallest. Records are appended to out_, and code returns where each one lies. counts_
 * keeps tallies per method, and compressors are made once per level and then reused.
 */
#include "tile_coder.hpp"

#include <algorithm>
#include <cstring>

#include <tavrik-base/bytes.hpp>

namespace tavrik_codec::detail {

using encode::Tile;

TileCounts& TileCounts::operator+=(const TileCounts& o) {
  tiles += o.tiles;
  solid += o.solid;
  palette16 += o.palette16;
  palette256 += o.palette256;
  raw += o.raw;
  skipped += o.skipped;
  raw_bytes += o.raw_bytes;
  return *this;
}

// Sized for a full tile of edge × edge pixels: at shift 6 that is 4096 pixels and a palette
// payload of 1 + 1024 + 4096 = 5121 bytes.
TileCoder::TileCoder(std::uint8_t shift) {
  const std::size_t edge = std::size_t{1} << shift, most = edge * edge;
  pixels_.resize(most);
  indices_.resize(most);
  palette_payload_.resize(1 + 4 * 256 + most);
}

// Made on first use for each level and kept. make_compressor throws std::bad_alloc when libdeflate
// cannot allocate.
libdeflate_compressor* TileCoder::compressor(std::uint8_t level) {
  auto& slot = compressors_[level];
  if (!slot) slot = make_compressor(level);
  return slot.get();
}

// The first field of Placed is left as 0 here. A skipped tile gets length 0, so no record is
// written for it.
Placed TileCoder::code(const Tile& t, const TileSource& s) {
  const std::size_t row_bytes = std::size_t{t.width} * 4;
  const std::uint8_t* src = s.frame + t.y * s.stride + std::size_t{t.x} * 4;
  std::uint8_t* kept = s.retained + t.y * s.retained_stride + std::size_t{t.x} * 4;
  if (!s.key) {
    // Compare before copying, so that an unchanged tile costs no copy.
    bool changed = false;
    // Stops at the first row that differs.
    for (std::uint32_t r = 0; r < t.height && !changed; ++r) {
      changed = std::memcmp(src + r * s.stride, kept + r * s.retained_stride, row_bytes) != 0;
    }
    if (!changed) {
      ++counts_.skipped;
      return Placed{0, used_, 0};
    }
  }
  // The retained picture is updated along with the packed copy, so the next delta frame compares
  // against what this record sends.
  auto* pixels = reinterpret_cast<std::uint8_t*>(pixels_.data());
  for (std::uint32_t r = 0; r < t.height; ++r) {
    std::memcpy(pixels + r * row_bytes, src + r * s.stride, row_bytes);
    std::memcpy(kept + r * s.retained_stride, src + r * s.stride, row_bytes);
  }
  const std::size_t start = used_;
  return Placed{0, start, append_record(t, s.level)};
}

std::size_t TileCoder::number_colours(std::size_t count) {
  // A generation number marks which slots belong to this tile, which saves clearing the table for
  // each tile. After a wrap, old slots could carry the new numbers, so they are reset and counting
  // restarts at 1.
  if (++generation_ == 0) {  // wrapped: forget every slot for real
    slots_.fill(Slot{});
    generation_ = 1;
  }
  std::size_t n = 0;
  auto index_of = [&](std::uint32_t colour) -> int {
    // The product wraps in 32 bits, and the shift keeps the top 9 bits, 0 to 511. Probing always
    // ends, because at most 256 slots are filled per generation.
    std::size_t h = (colour * 2654435761u) >> 23;  // 9 bits
    for (;;) {
      Slot& slot = slots_[h];
      if (slot.generation != generation_) {
        // The 257th distinct colour fails the whole numbering.
        if (n == 256) return -1;
        slot = Slot{generation_, colour, static_cast<std::uint32_t>(n)};
        colours_[n] = colour;
        return static_cast<int>(n++);
      }
      if (slot.colour == colour) return static_cast<int>(slot.index);
      h = (h + 1) & (kPaletteSlots - 1);
    }
  };
  const std::uint32_t* px = pixels_.data();
  // A tile has at least one pixel, so px[0] always exists.
  std::uint32_t previous = px[0];
  std::uint8_t previous_index = static_cast<std::uint8_t>(index_of(previous));
  indices_[0] = previous_index;
  for (std::size_t i = 1; i < count; ++i) {
    const std::uint32_t c = px[i];
    if (c != previous) {  // screens are mostly runs: most pixels take this branch's other side
      const int found = index_of(c);
      if (found < 0) return 0;
      previous = c;
      previous_index = static_cast<std::uint8_t>(found);
    }
    indices_[i] = previous_index;
  }
  // Colours are numbered in the order first seen, and indices_ holds each pixel's number.
  return n;
}

std::size_t TileCoder::pack_palette(std::size_t n, std::size_t count) {
  std::uint8_t* p = palette_payload_.data();
  *p++ = static_cast<std::uint8_t>(n);
  std::memcpy(p, colours_.data(), n * 4);  // the pixels' own bytes, as they were loaded
  p += n * 4;
  if (n <= 16) {
    std::size_t i = 0;
    // High nibble first. Three colours over 5 pixels with indices 0,1,2,1,0 pack as 0x01, 0x21,
    // 0x00, for 1 + 12 + 3 = 16 bytes.
    for (; i + 1 < count; i += 2) *p++ = static_cast<std::uint8_t>(indices_[i] << 4 | indices_[i + 1]);
    if (i < count) *p++ = static_cast<std::uint8_t>(indices_[i] << 4);
  } else {
    std::memcpy(p, indices_.data(), count);
    p += count;
  }
  return static_cast<std::size_t>(p - palette_payload_.data());
}

std::size_t TileCoder::append_record(const Tile& t, std::uint8_t level) {
  const std::size_t count = std::size_t{t.width} * t.height;
  const std::uint32_t* px = pixels_.data();
  libdeflate_compressor* raw_compressor = compressor(level);
  const std::size_t raw_bound = libdeflate_deflate_compress_bound(raw_compressor, count * 4);
  // Room for the worst case: a solid payload is 4 bytes, and a palette is kept only when it is
  // shorter than the raw stream. Growth at least doubles, and `head` is taken after any resize.
  if (out_.size() < used_ + kTileHead + raw_bound) out_.resize(std::max(used_ + kTileHead + raw_bound, out_.size() * 2));

  std::uint8_t* head = out_.data() + used_;
  std::uint8_t* payload = head + kTileHead;
  TileMethod method;
  std::size_t length;

  // 0 means more than 256 colours, so only raw is tried.
  const std::size_t n = number_colours(count);  // 0: more than 256
  if (n == 1) {
    method = TileMethod::Solid;
    std::memcpy(payload, px, 4);
    length = 4;
    ++counts_.solid;
  } else {
    method = TileMethod::Raw;
    // Raw is always compressed at the chosen level. The palette form, deflated at level 1,
    // replaces it only if it comes out shorter.
    length = libdeflate_deflate_compress(raw_compressor, px, count * 4, payload, raw_bound);
    if (n != 0) {
      const std::size_t packed = pack_palette(n, count);
      libdeflate_compressor* level1 = compressor(1);
      const std::size_t bound = libdeflate_deflate_compress_bound(level1, packed);
      if (palette_deflated_.size() < bound) palette_deflated_.resize(bound);
      const std::size_t palette_length =
          libdeflate_deflate_compress(level1, palette_payload_.data(), packed, palette_deflated_.data(), bound);
      if (palette_length < length) {  // a tie goes to raw
        method = n <= 16 ? TileMethod::Palette16 : TileMethod::Palette256;
        std::memcpy(payload, palette_deflated_.data(), palette_length);
        length = palette_length;
      }
    }
    if (method == TileMethod::Raw) {
      ++counts_.raw;
    } else if (method == TileMethod::Palette16) {
      ++counts_.palette16;
    } else {
      ++counts_.palette256;
    }
  }

  tavrik_base::store_le16(head, static_cast<std::uint16_t>(t.x));
  tavrik_base::store_le16(head + 2, static_cast<std::uint16_t>(t.y));
  // Tile edges are at most 256, so width - 1 fits a byte.
  head[4] = static_cast<std::uint8_t>(t.width - 1);
  head[5] = static_cast<std::uint8_t>(t.height - 1);
  head[6] = static_cast<std::uint8_t>(method);
  tavrik_base::store_le32(head + 7, static_cast<std::uint32_t>(length));
  // The next record goes after this one; code has already taken this record's start offset.
  used_ += kTileHead + length;
  ++counts_.tiles;
  // The uncompressed size: 16384 bytes for a 64×64 tile, whatever method was chosen.
  counts_.raw_bytes += count * 4;
  return kTileHead + length;
}

}  // namespace tavrik_codec::detail
