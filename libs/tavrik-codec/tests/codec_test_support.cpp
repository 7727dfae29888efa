/*
 * Builds frames and pictures for the codec tests and reads encoder output back independently.
 * parse walks the 16-byte frame head and the 11-byte tile records. check_payloads_with_zlib
 * inflates each compressed payload with zlib and checks its length against the tile's size and
 * method. FrameBuilder writes the same layout by hand, so decoder tests can craft valid or broken
 * frames.
 */
#include "codec_test_support.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include <tavrik-base/bytes.hpp>

namespace codec_test {

using tavrik_pal::frame::Frame;

Frame make_frame(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels,
                 tavrik_pal::frame::DamageSet damage, std::uint64_t stride, std::uint64_t sequence) {
  Frame f;
  // A stride of 0 means packed rows of width × 4 bytes.
  f.storage = tavrik_pal::frame::FrameStorage::Cpu{std::move(pixels), stride ? stride : std::uint64_t{width} * 4};
  f.damage = std::move(damage);
  f.area = {0, 0, width, height};
  f.sequence = sequence;
  return f;
}

std::vector<std::uint8_t> packed_pixels(const Frame& frame) {
  const auto* cpu = frame.storage.cpu();
  const std::size_t row = std::size_t{frame.area.width} * 4;
  std::vector<std::uint8_t> out(row * frame.area.height);
  for (std::uint32_t r = 0; r < frame.area.height; ++r) {
    // Copies only width × 4 bytes of each row, dropping any stride padding.
    std::memcpy(out.data() + r * row, cpu->bytes.data() + r * cpu->stride, row);
  }
  return out;
}

Picture load_screen(const std::string& file) {
  const std::string path = fmt::format("{}/screens/{}", TAVRIK_TESTDATA_DIR, file);
  Picture picture;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << path << " could not be read: " << image.message;
    return picture;
  }
  // The format is set after begin_read and before PNG_IMAGE_SIZE, which sizes the buffer from it.
  // libpng converts to BGRA while reading, and a row stride of 0 asks for packed rows.
  image.format = PNG_FORMAT_BGRA;
  picture.width = image.width;
  picture.height = image.height;
  picture.bgra.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.bgra.data(), 0, nullptr)) {
    ADD_FAILURE() << path << " could not be decoded: " << image.message;
  }
  return picture;
}

Picture crop_rows(const Picture& picture, std::uint32_t top, std::uint32_t height) {
  const std::size_t row = std::size_t{picture.width} * 4;
  Picture out{picture.width, height, {}};
  // The caller keeps top + height within the picture; nothing here checks it.
  out.bgra.assign(picture.bgra.begin() + top * row, picture.bgra.begin() + (top + height) * row);
  return out;
}

ParsedFrame parse(std::span<const std::uint8_t> frame) {
  ParsedFrame parsed;
  EXPECT_GE(frame.size(), 16u);
  if (frame.size() < 16) return parsed;
  // The head is the magic, then width and height as le16, then the flags and shift bytes, a le32
  // tile count at 10 and a le16 reserved field at 14.
  EXPECT_EQ(std::memcmp(frame.data(), "1CST", 4), 0);
  parsed.width = tavrik_base::load_le16(frame.data() + 4);
  parsed.height = tavrik_base::load_le16(frame.data() + 6);
  parsed.flags = frame[8];
  parsed.shift = frame[9];
  const std::uint32_t count = tavrik_base::load_le32(frame.data() + 10);
  parsed.reserved = tavrik_base::load_le16(frame.data() + 14);
  std::size_t at = 16;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each record head is 11 bytes: x, y, width − 1, height − 1, method and a le32 payload length.
    // A short record fails the test and ends the walk.
    EXPECT_LE(at + 11, frame.size());
    if (at + 11 > frame.size()) break;
    TileRecord t;
    t.x = tavrik_base::load_le16(frame.data() + at);
    t.y = tavrik_base::load_le16(frame.data() + at + 2);
    // Sizes are stored minus one, so one byte covers 1 to 256.
    t.width = frame[at + 4] + 1u;
    t.height = frame[at + 5] + 1u;
    t.method = frame[at + 6];
    const std::uint32_t length = tavrik_base::load_le32(frame.data() + at + 7);
    at += 11;
    EXPECT_LE(at + length, frame.size());
    if (at + length > frame.size()) break;
    t.payload.assign(frame.begin() + at, frame.begin() + at + length);
    at += length;
    parsed.tiles.push_back(std::move(t));
  }
  EXPECT_EQ(at, frame.size()) << "the encoder writes nothing after the last tile";
  return parsed;
}

std::optional<std::vector<std::uint8_t>> zlib_inflate(std::span<const std::uint8_t> payload) {
  z_stream z{};
  // Window bits of −15 select raw DEFLATE, with no zlib or gzip wrapper.
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> out;
  z.next_in = const_cast<Bytef*>(payload.data());
  z.avail_in = static_cast<uInt>(payload.size());
  int status = Z_OK;
  std::uint8_t chunk[65536];
  while (status == Z_OK) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    status = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    // A buffer error with no input left means the stream ended before its final block. status is
    // then not Z_STREAM_END, so nothing is returned.
    if (status == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> zlib_deflate(std::span<const std::uint8_t> data, bool raw) {
  z_stream z{};
  // Window bits of −15 write raw DEFLATE, and 15 writes a zlib-wrapped stream; the output sized by
  // deflateBound lets one Z_FINISH call finish it.
  deflateInit2(&z, 6, Z_DEFLATED, raw ? -15 : 15, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::size_t check_payloads_with_zlib(std::span<const std::uint8_t> frame) {
  std::size_t checked = 0;
  for (const TileRecord& t : parse(frame).tiles) {
    const std::size_t pixels = std::size_t{t.width} * t.height;
    // Method 0 is a solid colour: 4 uncompressed bytes, not counted as checked.
    if (t.method == 0) {
      EXPECT_EQ(t.payload.size(), 4u);
      continue;
    }
    auto inflated = zlib_inflate(t.payload);
    EXPECT_TRUE(inflated) << "tile at " << t.x << "," << t.y << " is not raw DEFLATE";
    if (!inflated) continue;
    ++checked;
    if (t.method == 3) {
      EXPECT_EQ(inflated->size(), pixels * 4);
    } else {
      // A count byte of 0 means 256 colours.
      const std::size_t n = (*inflated)[0] == 0 ? 256 : (*inflated)[0];
      // Method 1 packs two indices to a byte, rounded up, so 3 pixels need 3 − 1 = 2 bytes.
      const std::size_t indices = t.method == 1 ? pixels - pixels / 2 : pixels;
      // A palette payload must hold exactly the count byte, 4 bytes per colour and the indices.
      EXPECT_EQ(inflated->size(), 1 + n * 4 + indices);
      // Method 1 is expected exactly when there are 16 colours or fewer, and every palette tile is
      // expected to hold at least two colours.
      EXPECT_EQ(t.method == 1, n <= 16);
      EXPECT_GE(n, 2u);
    }
  }
  return checked;
}

FrameBuilder::FrameBuilder(std::uint16_t width, std::uint16_t height, std::uint8_t flags, std::uint8_t shift,
                           std::uint32_t count)
    : declared_(count) {
  tavrik_base::put_text(bytes, "1CST");
  tavrik_base::put_le16(bytes, width);
  tavrik_base::put_le16(bytes, height);
  tavrik_base::put_u8(bytes, flags);
  tavrik_base::put_u8(bytes, shift);
  // The tile count is written as 0 here; done fills it in.
  tavrik_base::put_le32(bytes, 0);
  tavrik_base::put_le16(bytes, 0);
}

FrameBuilder& FrameBuilder::tile(std::uint16_t x, std::uint16_t y, std::uint32_t w, std::uint32_t h,
                                 std::uint8_t method, std::span<const std::uint8_t> payload) {
  tavrik_base::put_le16(bytes, x);
  tavrik_base::put_le16(bytes, y);
  // Only widths and heights from 1 to 256 survive the minus-one byte.
  tavrik_base::put_u8(bytes, static_cast<std::uint8_t>(w - 1));
  tavrik_base::put_u8(bytes, static_cast<std::uint8_t>(h - 1));
  tavrik_base::put_u8(bytes, method);
  tavrik_base::put_le32(bytes, static_cast<std::uint32_t>(payload.size()));
  tavrik_base::put_bytes(bytes, payload.data(), payload.size());
  ++tiles_;
  return *this;
}

std::vector<std::uint8_t> FrameBuilder::done() {
  // The default declared count of 0xffffffff stands for the number of tiles actually added. Any
  // other value is written as given, so a frame can claim more tiles than it holds.
  tavrik_base::store_le32(bytes.data() + 10, declared_ == 0xffffffff ? tiles_ : declared_);
  return bytes;
}

}  // namespace codec_test
