/*
 * Drives ScreenEncoder with pictures from make_frame and random_colours, then reads its output
 * back through parse, zlib and ScreenDecoder. The tests check the frame head and the grid order of
 * tiles, that damaged but unchanged tiles are skipped, which method each tile gets for a given
 * colour count, and that refused frames keep the totals and empty the retained picture so the next
 * frame is a key frame. Most cases use a fresh encoder; the skip test keeps one across frames
 * because the comparison with the previous picture is what it tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "codec_test_support.hpp"
#include "tavrik-codec/decoder.hpp"
#include "tavrik-codec/encoder.hpp"

namespace {

using codec_test::make_frame;
using codec_test::parse;
using tavrik_codec::CodecError;
using tavrik_codec::encode::EncoderTotals;
using tavrik_codec::encode::ScreenEncoder;
using tavrik_pal::frame::DamageSet;
using tavrik_pal::frame::Rect;

// A width × height picture whose pixels take `colours` distinct values at random (colour 0 is
// always used first, so every colour count is exact).
std::vector<std::uint8_t> random_colours(std::uint32_t width, std::uint32_t height, std::uint32_t colours,
                                         std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> palette(colours);
  for (auto& c : palette) c = rng();
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    // The first `colours` pixels take the palette in order, so each colour appears at least once
    // when the picture has that many pixels; later pixels pick at random. The fixed default seed
    // makes a second call give the same bytes.
    const std::uint32_t c = palette[i < colours ? i : rng() % colours];
    std::memcpy(out.data() + 4 * i, &c, 4);
  }
  return out;
}

TEST(ScreenEncoder, WritesTheFrameHeadAndTilesInGridOrder) {
  ScreenEncoder encoder;
  // The damage is empty, but as the encoder's first frame it is still written whole, as a key
  // frame carrying the given sequence 42.
  auto encoded = encoder.encode(make_frame(100, 70, random_colours(100, 70, 300), DamageSet{}, 0, 42));
  ASSERT_TRUE(encoded);
  auto parsed = parse(encoded->bytes);
  EXPECT_EQ(parsed.width, 100u);
  EXPECT_EQ(parsed.height, 70u);
  EXPECT_EQ(parsed.flags, 1);  // first frame: key frame, whatever its damage says
  // Shift 6 gives 64-pixel cells: 100 = 64 + 36 and 70 = 64 + 6, hence the four tiles below, row
  // by row.
  EXPECT_EQ(parsed.shift, 6);
  EXPECT_EQ(parsed.reserved, 0);
  ASSERT_EQ(parsed.tiles.size(), 4u);
  const Rect expected[] = {{0, 0, 64, 64}, {64, 0, 36, 64}, {0, 64, 64, 6}, {64, 64, 36, 6}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& t = parsed.tiles[i];
    EXPECT_EQ((Rect{static_cast<int>(t.x), static_cast<int>(t.y), t.width, t.height}), expected[i]);
  }
  EXPECT_EQ(encoded->sequence, 42u);
  EXPECT_EQ(encoded->tiles, 4u);
  // Raw bytes count every written pixel at 4 bytes each: 100 × 70 × 4 = 28000.
  EXPECT_EQ(encoded->raw_bytes, 100u * 70u * 4u);
  EXPECT_EQ(encoded->wire_bytes, encoded->bytes.size());
  EXPECT_TRUE(encoded->key_frame());
  EXPECT_EQ(codec_test::check_payloads_with_zlib(encoded->bytes), 4u);
}

TEST(ScreenEncoder, UnchangedTilesAreSkipped) {
  ScreenEncoder encoder;
  auto pixels = random_colours(200, 100, 5);
  ASSERT_TRUE(encoder.encode(make_frame(200, 100, pixels)));
  const EncoderTotals after_first = encoder.totals();

  // Damage over four tiles, nothing changed: no tile is written.
  auto same = encoder.encode(make_frame(200, 100, pixels, DamageSet{{Rect{10, 10, 100, 60}}, false}));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->tiles, 0u);
  EXPECT_EQ(same->skipped, 4u);
  EXPECT_FALSE(same->key_frame());
  // With no tile written, the frame is only its 16-byte head.
  EXPECT_EQ(same->bytes.size(), 16u);
  EXPECT_EQ(encoder.totals().skipped, after_first.skipped + 4);

  // One pixel changed under the same damage: only its tile is written.
  pixels[(70 * 200 + 100) * 4] ^= 0xFF;
  auto one = encoder.encode(make_frame(200, 100, pixels, DamageSet{{Rect{10, 10, 100, 60}}, false}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->tiles, 1u);
  EXPECT_EQ(one->skipped, 3u);
  auto parsed = parse(one->bytes);
  ASSERT_EQ(parsed.tiles.size(), 1u);
  EXPECT_EQ(parsed.tiles[0].x, 64u);
  EXPECT_EQ(parsed.tiles[0].y, 64u);

  // A change outside the damage is not looked at; empty damage writes nothing.
  pixels[0] ^= 0xFF;
  auto none = encoder.encode(make_frame(200, 100, pixels, DamageSet{}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->tiles, 0u);
  EXPECT_EQ(none->skipped, 0u);
}

TEST(ScreenEncoder, ChoosesTheMethodWhereTheWinnerIsCertain) {
  struct Case {
    const char* what;
    std::uint32_t width, height, colours;
    std::uint8_t method;
    std::uint8_t count_byte;  // for palettes
  };
  const Case cases[] = {
      {"one colour", 64, 64, 1, 0, 0},
      {"16 colours", 64, 64, 16, 1, 16},
      {"17 colours", 64, 64, 17, 2, 17},
      {"256 colours: count byte 0", 64, 64, 256, 2, 0},
      {"257 colours: raw by rule", 64, 64, 257, 3, 0},
      {"odd pixel count under 16 colours", 63, 63, 16, 1, 16},
  };
  for (const Case& c : cases) {
    ScreenEncoder encoder;
    // Both 64 × 64 and 63 × 63 fit in one 64-pixel cell, so each picture is a single tile.
    auto encoded = encoder.encode(make_frame(c.width, c.height, random_colours(c.width, c.height, c.colours)));
    ASSERT_TRUE(encoded) << c.what;
    auto parsed = parse(encoded->bytes);
    ASSERT_EQ(parsed.tiles.size(), 1u) << c.what;
    const auto& tile = parsed.tiles[0];
    EXPECT_EQ(tile.method, c.method) << c.what;
    const std::size_t pixels = std::size_t{c.width} * c.height;
    if (c.method == 0) {
      EXPECT_EQ(tile.payload.size(), 4u);
      EXPECT_EQ(encoded->solid, 1u);
    } else if (c.method == 1 || c.method == 2) {
      auto inflated = codec_test::zlib_inflate(tile.payload);
      ASSERT_TRUE(inflated) << c.what;
      // A 256-entry palette stores its count as 0 in the one count byte.
      EXPECT_EQ((*inflated)[0], c.count_byte) << c.what;
      if (c.method == 1 && pixels % 2 == 1) {
        // For 63 × 63 = 3969 pixels at two 4-bit indices per byte: 1 count byte + 64 palette bytes
        // + 1984 + 1 = 2050 bytes.
        EXPECT_EQ(inflated->size(), 1 + 16 * 4 + pixels / 2 + 1);
        EXPECT_EQ(inflated->back() & 0x0F, 0) << "the unused low nibble of an odd last pixel";
      }
    }
    tavrik_codec::decode::ScreenDecoder decoder;
    ASSERT_TRUE(decoder.decode(encoded->bytes)) << c.what;
    // The frame is rebuilt with the same seed, so the decoder's surface must match it byte for
    // byte.
    EXPECT_EQ(decoder.surface(), codec_test::packed_pixels(make_frame(c.width, c.height,
                                                                      random_colours(c.width, c.height, c.colours))));
  }
}

TEST(ScreenEncoder, RefusesWhatItCannotEncodeAndStartsOverWithAKeyFrame) {
  using tavrik_pal::frame::FrameStorage;
  auto good = [] { return make_frame(100, 70, random_colours(100, 70, 3)); };
  auto device = good();
  device.storage = FrameStorage::Device{};
  auto other_format = good();
  other_format.format = static_cast<tavrik_pal::frame::PixelFormat>(2);
  // Only 69 rows of 400 bytes: 27600 bytes.
  auto missing_row = make_frame(100, 70, std::vector<std::uint8_t>(100 * 4 * 69));
  // A 500-byte stride over a 28000-byte buffer: row 56 would end at 56 × 500 + 256 = 28256, the
  // first row of tile (0,0) to pass the end.
  auto short_stride_rows = make_frame(100, 70, std::vector<std::uint8_t>(100 * 4 * 70), DamageSet::whole_frame(), 500);

  struct Case {
    const char* what;
    tavrik_pal::frame::Frame frame;
    const char* text;
  };
  const Case cases[] = {
      {"GPU frame", device,
       "pixel format GPU frames must be downloaded before this codec can read them is not supported by this codec"},
      {"other pixel format", other_format,
       "pixel format only BGRA8 and RGBA8 are supported is not supported by this codec"},
      {"width 0", make_frame(0, 100, {}), "malformed field `surface`: 0x100 is outside the supported range"},
      {"width 65536", make_frame(65536, 100, {}), "malformed field `surface`: 65536x100 is outside the supported range"},
      {"larger than any viewer takes", make_frame(7681, 4320, {}),
       "malformed field `surface`: 7681x4320 exceeds the supported maximum"},
      {"a row missing", missing_row, "malformed field `surface`: tile at (0,64) needs byte 27856 of a 27600-byte surface"},
      {"stride runs past the end", short_stride_rows,
       "malformed field `surface`: tile at (0,0) needs byte 28256 of a 28000-byte surface"},
  };
  for (const Case& c : cases) {
    ScreenEncoder encoder;
    // A good frame first gives the encoder a reference picture, so the refusal has something to
    // empty.
    ASSERT_TRUE(encoder.encode(good()));
    const EncoderTotals before = encoder.totals();
    auto refused = encoder.encode(c.frame);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().text(), c.text) << c.what;
    EXPECT_EQ(encoder.totals(), before) << c.what;
    EXPECT_TRUE(encoder.retained().empty()) << c.what;
    auto next = encoder.encode(good());
    ASSERT_TRUE(next) << c.what;
    EXPECT_TRUE(next->key_frame()) << c.what;
  }
}

TEST(ScreenEncoder, LevelsAreKeptBetweenZeroAndTen) {
  ScreenEncoder encoder;
  EXPECT_EQ(encoder.level(), 1);
  EXPECT_EQ(encoder.shift(), 6);
  // An out-of-range level is clamped to the maximum of 10, not refused.
  encoder.set_level(200);
  EXPECT_EQ(encoder.level(), 10);
}

}  // namespace
