/*
 * Decodes codec frames into a picture of 4-byte pixels kept between calls. ScreenDecoder::decode
 * checks the frame head, resizes the picture, then reads each tile record and hands its payload to
 * a TileInflater, which writes straight into the picture at the tile's place. One TileInflater,
 * with its decompressor and scratch buffer, serves every tile of every frame. A record that fails
 * stops the frame, but tiles painted before it stay painted. decode_tile decodes a single tile
 * into a new, tightly packed buffer, using an inflater of its own.
 */
#include "tavrik-codec/decoder.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "deflate.hpp"
#include "tavrik-codec/reader.hpp"

namespace tavrik_codec::decode {

namespace {

// A DEFLATE item (a literal, a match or a stored block) writes at most this many bytes at once.
// Inflating into this much room beyond what a palette can use means that, when the stream holds
// more, everything the palette can use has been written before libdeflate stops.
constexpr std::size_t kLongestItem = 65535;

// Room for the largest palette payload: a count byte, 256 colours of 4 bytes and one 8-bit index
// per pixel. A 64×64 tile needs 1 + 1024 + 4096 = 5121 bytes.
constexpr std::size_t palette_room(std::size_t pixels) { return 1 + 4 * 256 + pixels; }

}  // namespace
}  // namespace tavrik_codec::decode

namespace tavrik_codec::detail {

using decode::palette_room;
using decode::kLongestItem;

// The decompressor and its output buffer, reused for every tile.
struct TileInflater {
  // make_decompressor throws std::bad_alloc when it cannot allocate, so making a TileInflater can
  // throw.
  detail::Decompressor decompressor = detail::make_decompressor();
  // Only ever grows, to the largest room any tile has needed: pixels × 4 for raw tiles,
  // palette_room plus kLongestItem for palettes.
  std::vector<std::uint8_t> buffer;

  // Decodes one tile into `out` (rows `out_stride` bytes apart). Every check comes before the first
  // byte is written, so a tile that fails leaves `out` as it was.
  std::expected<void, CodecError> tile(std::uint8_t method, std::span<const std::uint8_t> payload, std::uint32_t w,
                                       std::uint32_t h, std::uint8_t* out, std::size_t out_stride) {
    // w and h come from a byte holding width - 1, so each is 1 to 256 and these products cannot
    // overflow.
    const std::size_t pixels = std::size_t{w} * h;
    const std::size_t row_bytes = std::size_t{w} * 4;

    if (method == static_cast<std::uint8_t>(TileMethod::Solid)) {
      // A solid payload is exactly the colour's 4 bytes, not deflated, so any other length is
      // refused before painting.
      if (payload.size() != 4) {
        return std::unexpected(
            CodecError::Malformed{"solid tile", fmt::format("expected 4 bytes, got {}", payload.size())});
      }
      // Copied as raw bytes, so the colour keeps the channel order it was sent in and needs no
      // alignment.
      std::uint32_t colour;
      std::memcpy(&colour, payload.data(), 4);
      for (std::uint32_t r = 0; r < h; ++r) {
        std::uint8_t* row = out + r * out_stride;
        for (std::uint32_t i = 0; i < w; ++i) std::memcpy(row + 4 * i, &colour, 4);
      }
      return {};
    }

    if (method == static_cast<std::uint8_t>(TileMethod::Raw)) {
      // For a 64×64 tile this is 16384 bytes. The room is exactly this size, so a longer stream
      // reports Overflow and a shorter one is caught by the length check below.
      const std::size_t expected = pixels * 4;
      if (buffer.size() < expected) buffer.resize(expected);
      std::size_t got = 0;
      switch (detail::inflate(decompressor.get(), payload, std::span(buffer.data(), expected), got)) {
        case detail::Inflated::Bad: return std::unexpected(CodecError::Decompress{detail::describe_bad_stream()});
        case detail::Inflated::Overflow:
          return std::unexpected(CodecError::Malformed{
              "raw tile", fmt::format("decompressed to more than {} bytes, expected {}", expected, expected)});
        case detail::Inflated::Ok: break;
      }
      if (got != expected) {
        return std::unexpected(
            CodecError::Malformed{"raw tile", fmt::format("decompressed to {} bytes, expected {}", got, expected)});
      }
      // Rows lie packed in the buffer but out_stride apart in `out`, so they are copied one at a
      // time, and only after the whole stream has been checked.
      for (std::uint32_t r = 0; r < h; ++r) std::memcpy(out + r * out_stride, buffer.data() + r * row_bytes, row_bytes);
      return {};
    }

    // Palettes.
    const bool sixteen = method == static_cast<std::uint8_t>(TileMethod::Palette16);
    // The extra kLongestItem bytes of room mean that an Overflow result still leaves every byte
    // the palette can use written and valid.
    const std::size_t usable = palette_room(pixels);
    if (buffer.size() < usable + kLongestItem) buffer.resize(usable + kLongestItem);
    std::size_t got = 0;
    switch (detail::inflate(decompressor.get(), payload, std::span(buffer.data(), usable + kLongestItem), got)) {
      case detail::Inflated::Bad: return std::unexpected(CodecError::Decompress{detail::describe_bad_stream()});
      case detail::Inflated::Overflow: got = usable; break;  // more than a palette can use: the rest is ignored
      // Any output past what a palette can use is ignored, just as on Overflow.
      case detail::Inflated::Ok: got = std::min(got, usable); break;
    }
    const std::uint8_t* data = buffer.data();
    if (got == 0) return std::unexpected(CodecError::Truncated{"palette size", 1, 0});
    std::size_t n = data[0];
    // Palette256 sends 256 as 0. For Palette16 a 0 stays 0 and is refused below.
    if (!sixteen && n == 0) n = 256;
    if (n == 0 || (sixteen && n > 16)) {
      return std::unexpected(
          CodecError::Malformed{"palette size", fmt::format("{} entries is not valid for this method", n)});
    }
    std::size_t left = got - 1;
    // The count byte has been taken, so `left` is what remains for colours and indices.
    if (left < n * 4) return std::unexpected(CodecError::Truncated{"palette", n * 4, left});
    // Zero-filled, although only the first n entries are ever read once the indices have been
    // checked.
    std::array<std::uint32_t, 256> colours{};
    std::memcpy(colours.data(), data + 1, n * 4);
    left -= n * 4;
    const std::uint8_t* indices = data + 1 + n * 4;
    // Two 4-bit indices per byte, rounded up: 15 pixels need 15 - 7 = 8 bytes.
    const std::size_t needed = sixteen ? pixels - pixels / 2 : pixels;
    if (left < needed) return std::unexpected(CodecError::Truncated{"palette indices", needed, left});

    // Even pixels take the high nibble and odd pixels the low one, the order the encoder packs
    // them in.
    auto index_at = [&](std::size_t i) -> std::size_t {
      if (!sixteen) return indices[i];
      const std::uint8_t pair = indices[i / 2];
      return (i % 2 == 0) ? pair >> 4 : pair & 0x0f;
    };
    // Colours beyond the palette must be refused before anything is painted.
    if (n < (sixteen ? 16u : 256u)) {
      // A quick scan for the largest index, with no per-pixel branch. For Palette16 it also looks
      // at the unused low nibble of an odd last byte, so a hit is only a hint.
      std::uint8_t largest = 0;
      const std::size_t bytes = sixteen ? needed : pixels;
      for (std::size_t i = 0; i < bytes; ++i) {
        const std::uint8_t b = indices[i];
        largest = std::max<std::uint8_t>(largest, sixteen ? std::max<std::uint8_t>(b >> 4, b & 0x0f) : b);
      }
      if (largest >= n) {
        // The exact per-pixel check decides, and the error names the first index that is out of
        // range.
        for (std::size_t i = 0; i < pixels; ++i) {
          if (const std::size_t index = index_at(i); index >= n) {
            return std::unexpected(
                CodecError::Malformed{"palette index", fmt::format("index {} in a {}-entry palette", index, n)});
          }
        }
        // Only the unused low nibble of an odd last byte was out of range.
      }
    }
    // `i` runs on across rows, because the indices are stored row after row for the whole tile.
    std::size_t i = 0;
    for (std::uint32_t r = 0; r < h; ++r) {
      std::uint8_t* row = out + r * out_stride;
      if (sixteen) {
        for (std::uint32_t c = 0; c < w; ++c, ++i) std::memcpy(row + 4 * c, &colours[index_at(i)], 4);
      } else {
        for (std::uint32_t c = 0; c < w; ++c, ++i) std::memcpy(row + 4 * c, &colours[indices[i]], 4);
      }
    }
    return {};
  }
};

}  // namespace tavrik_codec::detail

namespace tavrik_codec::decode {

// Checks the method before decoding. The result holds width × 4 bytes per row with no padding. A
// new inflater, and with it a new decompressor, is made on each call.
std::expected<std::vector<std::uint8_t>, CodecError> decode_tile(std::uint8_t method,
                                                                 std::span<const std::uint8_t> payload,
                                                                 std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  if (method > static_cast<std::uint8_t>(TileMethod::Raw)) {
    return std::unexpected(CodecError::Malformed{"tile method", "unknown encoding"});
  }
  detail::TileInflater inflater;
  if (auto done = inflater.tile(method, payload, width, height, pixels.data(), std::size_t{width} * 4); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return pixels;
}

// The inflater made here is reused for every tile of every frame this decoder decodes.
ScreenDecoder::ScreenDecoder() : inflater_(std::make_unique<detail::TileInflater>()) {}
ScreenDecoder::~ScreenDecoder() = default;
ScreenDecoder::ScreenDecoder(ScreenDecoder&&) noexcept = default;
ScreenDecoder& ScreenDecoder::operator=(ScreenDecoder&&) noexcept = default;

// Does nothing when the size is unchanged. Otherwise the picture is cleared to zero bytes and
// marked incomplete, so later delta frames paint over zeros until a key frame arrives, and all of
// it is marked damaged.
void ScreenDecoder::resize(std::uint32_t width, std::uint32_t height) {
  const std::size_t size = std::size_t{width} * height * 4;
  if (width == width_ && height == height_ && surface_.size() == size) return;
  surface_.assign(size, 0);
  width_ = width;
  height_ = height;
  complete_ = false;
  damage_.make_whole();
}

// Copies rows of a packed rect into the picture. It checks no bounds: `rect` must lie inside the
// picture and `pixels` must hold rect.width × rect.height × 4 bytes.
void ScreenDecoder::blit(const tavrik_pal::frame::Rect& rect, std::span<const std::uint8_t> pixels) {
  const std::size_t row_bytes = std::size_t{rect.width} * 4;
  const std::size_t stride = std::size_t{width_} * 4;
  for (std::uint32_t r = 0; r < rect.height; ++r) {
    std::memcpy(surface_.data() + (rect.y + r) * stride + std::size_t(rect.x) * 4, pixels.data() + r * row_bytes,
                row_bytes);
  }
}

// Points the inflater at the rect's top-left pixel, and the picture's row length becomes the
// stride, so the tile is decoded in place with no copy. decode has already checked that `rect`
// fits.
std::expected<void, CodecError> ScreenDecoder::paint_tile(std::uint8_t method, std::span<const std::uint8_t> payload,
                                                          const tavrik_pal::frame::Rect& rect) {
  const std::size_t stride = std::size_t{width_} * 4;
  std::uint8_t* at = surface_.data() + std::size_t(rect.y) * stride + std::size_t(rect.x) * 4;
  return inflater_->tile(method, payload, rect.width, rect.height, at, stride);
}

std::expected<DecodeStats, CodecError> ScreenDecoder::decode(std::span<const std::uint8_t> frame) {
  const auto started = std::chrono::steady_clock::now();
  // A frame too short for its magic reports Truncated. A wrong magic reports NotAFrame before any
  // field is read.
  if (frame.size() < 4) return std::unexpected(CodecError::Truncated{"magic", 4, frame.size()});
  if (!std::equal(kMagic.begin(), kMagic.end(), frame.begin())) return std::unexpected(CodecError::NotAFrame{});

  wire::Reader reader(frame);
  (void)reader.bytes(4, "magic");
// Reads one field. On failure it returns the reader's error, which names the field; otherwise it
// binds `var` as a const value.
#define TAVRIK_READ(var, call)                                  \
  auto var##_read = reader.call;                                \
  if (!var##_read) return std::unexpected(std::move(var##_read.error())); \
  const auto var = *var##_read

  TAVRIK_READ(width, u16("width"));
  TAVRIK_READ(height, u16("height"));
  TAVRIK_READ(flags, u8("flags"));
  TAVRIK_READ(shift, u8("tile shift"));
  TAVRIK_READ(count, u32("tile count"));
  TAVRIK_READ(reserved, u16("reserved"));
  (void)reserved;

  if (width == 0 || height == 0) {
    return std::unexpected(CodecError::Malformed{"surface", fmt::format("{}x{} has no pixels", width, height)});
  }
  // Multiplied in 64 bits: both sides are 16-bit, and 65535 × 65535 does not fit in 32 bits.
  if (std::uint64_t{width} * height > kMaxPixels) {
    return std::unexpected(
        CodecError::Malformed{"surface", fmt::format("{}x{} exceeds the supported maximum", width, height)});
  }
  // Tile edges run from 8 to 256 pixels, so a width of edge - 1 still fits in a record's byte.
  if (shift < 3 || shift > 8) {
    return std::unexpected(CodecError::Malformed{"tile shift", fmt::format("{} is outside 3 to 8", shift)});
  }
  const std::size_t left = reader.remaining();
  // Each record needs at least its 11-byte head, so 110 bytes left allow at most 10 tiles.
  // Dividing avoids an overflowing count × 11, and the check comes before the picture is touched.
  if (count > left / kTileHead) {
    return std::unexpected(
        CodecError::Malformed{"tile count", fmt::format("{} tiles cannot fit in {} bytes", count, left)});
  }

  // Reached only after the whole head has been checked, so a bad head leaves the picture as it
  // was.
  resize(width, height);
  const std::uint64_t edge = std::uint64_t{1} << shift;
  // The number of tile cells in the picture: 1920×1080 at shift 6 gives 30 × 17 = 510.
  const std::uint64_t cells = ((width + edge - 1) / edge) * ((height + edge - 1) / edge);

  DecodeStats stats;
  // The head's count, recorded before any record is read.
  stats.tiles = count;
  stats.bytes = frame.size();
  for (std::uint32_t i = 0; i < count; ++i) {
    TAVRIK_READ(x, u16("tile x"));
    TAVRIK_READ(y, u16("tile y"));
    TAVRIK_READ(w1, u8("tile width"));
    TAVRIK_READ(h1, u8("tile height"));
    TAVRIK_READ(method, u8("tile method"));
    // An unknown method is refused before its payload length is read.
    if (method > static_cast<std::uint8_t>(TileMethod::Raw)) {
      return std::unexpected(CodecError::Malformed{"tile method", "unknown encoding"});
    }
    TAVRIK_READ(length, u32("payload length"));
    // Borrowed from `frame`; the reader refuses a length longer than the bytes that are left.
    TAVRIK_READ(payload, bytes(length, "tile payload"));
    const std::uint32_t w = w1 + 1u, h = h1 + 1u;
    // Done in 32 bits, so x = 65535 with w = 256 cannot wrap. With x = 1900, w = 64 and a width of
    // 1920, 1964 > 1920 is refused.
    if (x + w > width || y + h > height) {
      return std::unexpected(CodecError::OutOfBounds{x, y, width, height});
    }
    const tavrik_pal::frame::Rect rect{x, y, w, h};
    if (auto painted = paint_tile(method, payload, rect); !painted) return std::unexpected(std::move(painted.error()));
    damage_.push(rect);
    // Nobody may ever read the damage list: past one entry per tile of the surface it says no more
    // than "everything", so it becomes that instead of growing for the whole session.
    if (damage_.rects.size() > cells) damage_.make_whole();
    stats.pixels += std::uint64_t{w} * h;
  }
#undef TAVRIK_READ

  // Only a key frame marks the picture complete. A later resize marks it incomplete again.
  if (flags & kKeyFrameFlag) {
    complete_ = true;
    damage_.make_whole();
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // A duration that is zero or negative is reported as 0 microseconds.
  stats.decode_micros =
      took.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count())
                       : 0;
  return stats;
}

}  // namespace tavrik_codec::decode
