#include "tavrik-codec/encoder.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <tavrik-base/bytes.hpp>

#include "deflate.hpp"

namespace tavrik_codec::encode {

using tavrik_pal::frame::PixelFormat;

namespace {

constexpr std::size_t kPaletteSlots = 512;  // at most 256 colours: the table stays at most half full

}  // namespace

// Buffers reused from tile to tile and frame to frame, so that encoding allocates nothing per tile.
struct ScreenEncoder::Scratch {
  std::array<detail::Compressor, 11> compressors;  // by level, made when first needed
  std::vector<std::uint8_t> out;                   // the frame being built; only ever grows
  std::vector<std::uint32_t> pixels;               // one tile's pixels, rows back to back
  std::vector<std::uint8_t> indices;               // one palette index per pixel
  std::vector<std::uint8_t> palette_payload;
  std::vector<std::uint8_t> palette_deflated;
  std::array<std::uint32_t, 256> colours{};

  struct Slot {
    std::uint32_t generation = 0;
    std::uint32_t colour = 0;
    std::uint32_t index = 0;
  };
  std::array<Slot, kPaletteSlots> slots{};
  std::uint32_t generation = 0;

  explicit Scratch(std::uint8_t shift) {
    const std::size_t edge = std::size_t{1} << shift, most = edge * edge;
    pixels.resize(most);
    indices.resize(most);
    palette_payload.resize(1 + 4 * 256 + most);
  }

  // Numbers the tile's colours by first occurrence into `indices`; 0 when there are more than 256.
  std::size_t number_colours(const std::uint32_t* px, std::size_t count) {
    if (++generation == 0) {  // wrapped: forget every slot for real
      slots.fill(Slot{});
      generation = 1;
    }
    std::size_t n = 0;
    auto index_of = [&](std::uint32_t colour) -> int {
      std::size_t h = (colour * 2654435761u) >> 23;  // 9 bits
      for (;;) {
        Slot& slot = slots[h];
        if (slot.generation != generation) {
          if (n == 256) return -1;
          slot = Slot{generation, colour, static_cast<std::uint32_t>(n)};
          colours[n] = colour;
          return static_cast<int>(n++);
        }
        if (slot.colour == colour) return static_cast<int>(slot.index);
        h = (h + 1) & (kPaletteSlots - 1);
      }
    };
    std::uint32_t previous = px[0];
    std::uint8_t previous_index = static_cast<std::uint8_t>(index_of(previous));
    indices[0] = previous_index;
    for (std::size_t i = 1; i < count; ++i) {
      const std::uint32_t c = px[i];
      if (c != previous) {  // screens are mostly runs: most pixels take this branch's other side
        const int found = index_of(c);
        if (found < 0) return 0;
        previous = c;
        previous_index = static_cast<std::uint8_t>(found);
      }
      indices[i] = previous_index;
    }
    return n;
  }

  // [count mod 256][colours][indices], nibbles for 16 colours or fewer; returns its length.
  std::size_t pack_palette(std::size_t n, std::size_t count) {
    std::uint8_t* p = palette_payload.data();
    *p++ = static_cast<std::uint8_t>(n);
    std::memcpy(p, colours.data(), n * 4);  // the pixels' own bytes, as they were loaded
    p += n * 4;
    if (n <= 16) {
      std::size_t i = 0;
      for (; i + 1 < count; i += 2) *p++ = static_cast<std::uint8_t>(indices[i] << 4 | indices[i + 1]);
      if (i < count) *p++ = static_cast<std::uint8_t>(indices[i] << 4);
    } else {
      std::memcpy(p, indices.data(), count);
      p += count;
    }
    return static_cast<std::size_t>(p - palette_payload.data());
  }
};

ScreenEncoder::ScreenEncoder(std::uint8_t shift, std::uint8_t level)
    : shift_(std::clamp<std::uint8_t>(shift, 3, 8)),
      level_(std::min<std::uint8_t>(level, 10)),
      scratch_(std::make_unique<Scratch>(shift_)) {}

ScreenEncoder::~ScreenEncoder() = default;
ScreenEncoder::ScreenEncoder(ScreenEncoder&&) noexcept = default;
ScreenEncoder& ScreenEncoder::operator=(ScreenEncoder&&) noexcept = default;

void ScreenEncoder::reset() {
  retained_size_ = 0;
  width_ = 0;
  height_ = 0;
}

void ScreenEncoder::set_level(std::uint8_t level) { level_ = std::min<std::uint8_t>(level, 10); }

libdeflate_compressor* ScreenEncoder::compressor(std::uint8_t level) {
  auto& slot = scratch_->compressors[level];
  if (!slot) slot = detail::make_compressor(level);
  return slot.get();
}

std::expected<EncodedFrame, CodecError> ScreenEncoder::encode(const tavrik_pal::frame::Frame& frame) {
  const auto started = std::chrono::steady_clock::now();
  // Whatever fails, the next frame starts again from a key frame: the receiver's picture and ours
  // must never part.
  auto refuse = [this](CodecError error) -> std::expected<EncodedFrame, CodecError> {
    reset();
    return std::unexpected(std::move(error));
  };

  if (frame.format != PixelFormat::Bgra8 && frame.format != PixelFormat::Rgba8) {
    return refuse(CodecError::UnsupportedFormat{"only BGRA8 and RGBA8 are supported"});
  }
  const auto* cpu = frame.storage.cpu();
  if (!cpu) return refuse(CodecError::UnsupportedFormat{"GPU frames must be downloaded before this codec can read them"});

  const std::uint32_t width = frame.area.width, height = frame.area.height;
  if (width == 0 || height == 0 || width > 65535 || height > 65535) {
    return refuse(CodecError::Malformed{"surface", fmt::format("{}x{} is outside the supported range", width, height)});
  }
  if (std::uint64_t{width} * height > kMaxPixels) {
    // No viewer would paint it: refuse here rather than send frames that are refused there.
    return refuse(CodecError::Malformed{"surface", fmt::format("{}x{} exceeds the supported maximum", width, height)});
  }

  const bool key = retained_size_ == 0 || width != width_ || height != height_;
  const std::vector<Tile> tiles =
      tiles_for(key ? tavrik_pal::frame::DamageSet::whole_frame() : frame.damage, width, height, shift_);

  // Every row the tiles read must lie inside the frame's bytes; checked before anything changes.
  const std::vector<std::uint8_t>& bytes = cpu->bytes;
  const std::uint64_t stride = cpu->stride;
  for (const Tile& t : tiles) {
    const auto row_end = [&](std::uint32_t r) {
      return static_cast<unsigned __int128>(t.y + r) * stride + (std::uint64_t{t.x} + t.width) * 4;
    };
    if (row_end(t.height - 1) <= bytes.size()) continue;
    std::uint32_t r = 0;
    while (row_end(r) <= bytes.size()) ++r;
    const unsigned __int128 end = row_end(r);
    const std::uint64_t shown = end > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(end);
    return refuse(CodecError::Malformed{
        "surface", fmt::format("tile at ({},{}) needs byte {} of a {}-byte surface", t.x, t.y, shown, bytes.size())});
  }

  if (key) {
    // Every tile of a key frame is copied in, so the picture needs no clearing.
    const std::size_t size = std::size_t{width} * height * 4;
    if (retained_capacity_ < size) {
      retained_.reset();  // give the old picture back before taking the new one
      retained_.reset(new std::uint8_t[size]);
      retained_capacity_ = size;
    }
    retained_size_ = size;
    width_ = width;
    height_ = height;
  }

  EncodedFrame result;
  result.sequence = frame.sequence;
  std::vector<std::uint8_t>& out = scratch_->out;
  if (out.size() < kFrameHead + 256 * tiles.size()) out.resize(kFrameHead + 256 * tiles.size());
  std::size_t at = kFrameHead;

  const std::size_t retained_stride = std::size_t{width} * 4;
  auto* pixels = reinterpret_cast<std::uint8_t*>(scratch_->pixels.data());
  for (const Tile& t : tiles) {
    const std::size_t row_bytes = std::size_t{t.width} * 4;
    const std::uint8_t* src = bytes.data() + t.y * stride + std::size_t{t.x} * 4;
    std::uint8_t* kept = retained_.get() + t.y * retained_stride + std::size_t{t.x} * 4;
    if (key) {
      // A key frame takes every row: copy each band of tile rows whole (reading the frame in
      // order), then gather the band's tiles from it while it is still in cache.
      if (t.x == 0) {
        for (std::uint32_t r = 0; r < t.height; ++r) {
          std::memcpy(kept + r * retained_stride, src + r * stride, retained_stride);
        }
      }
      for (std::uint32_t r = 0; r < t.height; ++r) std::memcpy(pixels + r * row_bytes, kept + r * retained_stride, row_bytes);
    } else {
      // Compare before copying, so that an unchanged tile costs no copy.
      bool changed = false;
      for (std::uint32_t r = 0; r < t.height && !changed; ++r) {
        changed = std::memcmp(src + r * stride, kept + r * retained_stride, row_bytes) != 0;
      }
      if (!changed) {
        ++result.skipped;
        continue;
      }
      for (std::uint32_t r = 0; r < t.height; ++r) {
        std::memcpy(pixels + r * row_bytes, src + r * stride, row_bytes);
        std::memcpy(kept + r * retained_stride, src + r * stride, row_bytes);
      }
    }
    encode_tile(at, t, result);
  }

  std::uint8_t* head = out.data();
  std::memcpy(head, kMagic.data(), 4);
  tavrik_base::store_le16(head + 4, static_cast<std::uint16_t>(width));
  tavrik_base::store_le16(head + 6, static_cast<std::uint16_t>(height));
  head[8] = key ? kKeyFrameFlag : 0;
  head[9] = shift_;
  tavrik_base::store_le32(head + 10, static_cast<std::uint32_t>(result.tiles));
  tavrik_base::store_le16(head + 14, 0);
  // The frame was built in a buffer kept between calls (deflate writes straight into it, which a
  // caller-owned vector cannot offer without zero-filling); the caller gets its own copy.
  result.bytes.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(at));
  result.wire_bytes = at;

  const auto took = std::chrono::steady_clock::now() - started;
  result.encode_micros =
      took.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count())
                       : 0;

  totals_.tiles += result.tiles;
  totals_.solid += result.solid;
  totals_.palette16 += result.palette16;
  totals_.palette256 += result.palette256;
  totals_.raw += result.raw;
  totals_.skipped += result.skipped;
  totals_.raw_bytes += result.raw_bytes;
  totals_.wire_bytes += result.wire_bytes;
  totals_.encode_micros += result.encode_micros;
  return result;
}

void ScreenEncoder::encode_tile(std::size_t& at, const Tile& t, EncodedFrame& counts) {
  Scratch& s = *scratch_;
  const std::size_t count = std::size_t{t.width} * t.height;
  const std::uint32_t* px = s.pixels.data();
  libdeflate_compressor* raw_compressor = compressor(level_);
  const std::size_t raw_bound = libdeflate_deflate_compress_bound(raw_compressor, count * 4);
  if (s.out.size() < at + kTileHead + raw_bound) s.out.resize(std::max(at + kTileHead + raw_bound, s.out.size() * 2));

  std::uint8_t* head = s.out.data() + at;
  std::uint8_t* payload = head + kTileHead;
  TileMethod method;
  std::size_t length;

  std::uint32_t differs = 0;
  for (std::size_t i = 0; i < count; ++i) differs |= px[i] ^ px[0];
  if (differs == 0) {
    method = TileMethod::Solid;
    std::memcpy(payload, px, 4);
    length = 4;
    ++counts.solid;
  } else {
    const std::size_t n = s.number_colours(px, count);
    method = TileMethod::Raw;
    length = libdeflate_deflate_compress(raw_compressor, px, count * 4, payload, raw_bound);
    if (n != 0) {
      const std::size_t packed = s.pack_palette(n, count);
      libdeflate_compressor* level1 = compressor(1);
      const std::size_t bound = libdeflate_deflate_compress_bound(level1, packed);
      if (s.palette_deflated.size() < bound) s.palette_deflated.resize(bound);
      const std::size_t palette_length =
          libdeflate_deflate_compress(level1, s.palette_payload.data(), packed, s.palette_deflated.data(), bound);
      if (palette_length < length) {  // a tie goes to raw
        method = n <= 16 ? TileMethod::Palette16 : TileMethod::Palette256;
        std::memcpy(payload, s.palette_deflated.data(), palette_length);
        length = palette_length;
      }
    }
    if (method == TileMethod::Raw) {
      ++counts.raw;
    } else if (method == TileMethod::Palette16) {
      ++counts.palette16;
    } else {
      ++counts.palette256;
    }
  }

  tavrik_base::store_le16(head, static_cast<std::uint16_t>(t.x));
  tavrik_base::store_le16(head + 2, static_cast<std::uint16_t>(t.y));
  head[4] = static_cast<std::uint8_t>(t.width - 1);
  head[5] = static_cast<std::uint8_t>(t.height - 1);
  head[6] = static_cast<std::uint8_t>(method);
  tavrik_base::store_le32(head + 7, static_cast<std::uint32_t>(length));
  at += kTileHead + length;
  ++counts.tiles;
  counts.raw_bytes += count * 4;
}

}  // namespace tavrik_codec::encode
