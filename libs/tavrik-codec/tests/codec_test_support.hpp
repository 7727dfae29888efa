#pragma once
// Helpers for the codec tests: building frames, reading the real screenshots, an independent
// reader of tile records and zlib's raw inflate as a second opinion on every payload.

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <tavrik-pal/frame.hpp>

namespace codec_test {

// A BGRA8 frame over the given pixels (rows of width × 4 bytes unless a larger stride is given).
tavrik_pal::frame::Frame make_frame(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels,
                                    tavrik_pal::frame::DamageSet damage = tavrik_pal::frame::DamageSet::whole_frame(),
                                    std::uint64_t stride = 0, std::uint64_t sequence = 1);

// The picture's rows without padding.
std::vector<std::uint8_t> packed_pixels(const tavrik_pal::frame::Frame& frame);

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
};
// A screenshot from the shared test data, as BGRA bytes.
Picture load_screen(const std::string& file);
// Rows [top, top + height) of a picture.
Picture crop_rows(const Picture& picture, std::uint32_t top, std::uint32_t height);

struct TileRecord {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  std::uint8_t method = 0;
  std::vector<std::uint8_t> payload;
};
struct ParsedFrame {
  std::uint32_t width = 0, height = 0;
  std::uint8_t flags = 0, shift = 0;
  std::uint16_t reserved = 0;
  std::vector<TileRecord> tiles;
};
// Reads a frame the encoder wrote; fails the calling test on anything unexpected.
ParsedFrame parse(std::span<const std::uint8_t> frame);

// zlib's raw inflate (no wrapper); nothing when the stream is not valid raw DEFLATE.
std::optional<std::vector<std::uint8_t>> zlib_inflate(std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> zlib_deflate(std::span<const std::uint8_t> data, bool raw = true);

// Checks every palette and raw payload of a frame with zlib; returns how many were checked.
std::size_t check_payloads_with_zlib(std::span<const std::uint8_t> frame);

// A little-endian frame head followed by tile records, for hand-made frames.
struct FrameBuilder {
  std::vector<std::uint8_t> bytes;
  FrameBuilder(std::uint16_t width, std::uint16_t height, std::uint8_t flags = 1, std::uint8_t shift = 6,
               std::uint32_t count = 0xffffffff);
  FrameBuilder& tile(std::uint16_t x, std::uint16_t y, std::uint32_t w, std::uint32_t h, std::uint8_t method,
                     std::span<const std::uint8_t> payload);
  std::vector<std::uint8_t> done();

 private:
  std::uint32_t tiles_ = 0;
  std::uint32_t declared_;
};

}  // namespace codec_test
