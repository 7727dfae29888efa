#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include <tavrik-pal/null_backend.hpp>

#include "codec_test_support.hpp"
#include "tavrik-codec/decoder.hpp"
#include "tavrik-codec/encoder.hpp"

namespace {

using namespace std::chrono_literals;
using codec_test::make_frame;
using codec_test::packed_pixels;
using tavrik_codec::decode::ScreenDecoder;
using tavrik_codec::encode::ScreenEncoder;
using tavrik_pal::frame::DamageSet;
using tavrik_pal::frame::Frame;
using tavrik_pal::frame::Rect;

// Encodes, checks every payload with zlib, decodes, and compares the decoder's picture with the
// frame's, byte for byte.
void round_trip(ScreenEncoder& encoder, ScreenDecoder& decoder, const Frame& frame, const char* what) {
  auto encoded = encoder.encode(frame);
  ASSERT_TRUE(encoded) << what << ": " << encoded.error().text();
  codec_test::check_payloads_with_zlib(encoded->bytes);
  auto decoded = decoder.decode(encoded->bytes);
  ASSERT_TRUE(decoded) << what << ": " << decoded.error().text();
  EXPECT_EQ(decoded->tiles, encoded->tiles) << what;
  EXPECT_EQ(decoded->pixels * 4, encoded->raw_bytes) << what;
  ASSERT_TRUE(decoder.surface() == packed_pixels(frame)) << what;
  ASSERT_TRUE(std::ranges::equal(decoder.surface(), encoder.retained())) << what;
  EXPECT_TRUE(decoder.complete()) << what;
}

TEST(CodecRoundTrip, NullDisplaySequence) {
  tavrik_pal::backend::null::NullCapturer capturer;
  ASSERT_TRUE(capturer.select({"null:display:0"}));
  ASSERT_TRUE(capturer.start());
  ScreenEncoder encoder;
  ScreenDecoder decoder;
  int pictures = 0;
  for (int call = 0; call < 30; ++call) {
    auto event = capturer.next_frame(0ms);
    ASSERT_TRUE(event);
    auto* picture = event->as<tavrik_pal::capture::CaptureEvent::Frame>();
    if (!picture) continue;
    round_trip(encoder, decoder, picture->frame, "null display");
    ++pictures;
  }
  EXPECT_EQ(pictures, 27);
  // Two squares' worth of tiles per picture at most: everything else was never touched.
  EXPECT_LT(encoder.totals().tiles, 510u + 26u * 8u);
}

TEST(CodecRoundTrip, RealScreensAndAScroll) {
  ScreenEncoder encoder;
  ScreenDecoder decoder;
  for (const char* file : {"web-std-all.png", "web-book-ownership.png", "web-cargo-index.png", "term-man.png"}) {
    auto screen = codec_test::load_screen(file);
    ASSERT_EQ(screen.width, 1920u);
    ASSERT_EQ(screen.height, 1080u);
    encoder.reset();  // each screen as a key frame
    round_trip(encoder, decoder, make_frame(1920, 1080, screen.bgra), file);
  }
  auto tall = codec_test::load_screen("tall-book-strings.png");
  ASSERT_EQ(tall.height, 4400u);
  for (std::uint32_t k = 0; k < 6; ++k) {
    auto window = codec_test::crop_rows(tall, k * 40, 1080);
    round_trip(encoder, decoder, make_frame(1920, 1080, window.bgra), "scroll");
  }
  EXPECT_GT(encoder.totals().palette16 + encoder.totals().palette256, 0u);
  EXPECT_GT(encoder.totals().solid, 0u);
}

// Text-like rows, a gradient, noise and a flat panel in one picture, changing in places.
std::vector<std::uint8_t> synthetic(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
      if (x < w / 4) {
        p[0] = p[1] = p[2] = 0xF0;  // panel
      } else if (x < w / 2) {
        p[0] = static_cast<std::uint8_t>(x + seed);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = 0x40;  // gradient
      } else if (y < h / 2) {
        const bool ink = (rng() % 7) == 0 && (y % 12) < 9;  // glyph-ish rows
        p[0] = p[1] = p[2] = ink ? 0x20 : 0xFF;
      } else {
        const std::uint32_t r = rng();
        std::memcpy(p, &r, 3);  // noise
      }
      p[3] = 0xFF;
    }
  }
  return px;
}

TEST(CodecRoundTrip, SizesLevelsStridesAndEmptiedReferences) {
  ScreenEncoder encoder;
  ScreenDecoder decoder;
  auto current = synthetic(300, 200, 1);
  round_trip(encoder, decoder, make_frame(300, 200, current), "first");

  // Changes only where the damage says; other levels, including stored blocks (0) and the slowest (10).
  const DamageSet damage{{Rect{70, 10, 200, 30}, Rect{250, 150, 50, 50}}, false};
  for (std::uint8_t level : {0, 9, 10, 1}) {
    encoder.set_level(level);
    const auto next = synthetic(300, 200, 2 + level);
    for (const Rect& r : damage.rects) {
      for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
        std::memcpy(current.data() + (y * 300 + r.x) * 4, next.data() + (y * 300 + r.x) * 4, r.width * 4);
      }
    }
    round_trip(encoder, decoder, make_frame(300, 200, current, damage), "partial damage");
    current = synthetic(300, 200, 20 + level);
    round_trip(encoder, decoder, make_frame(300, 200, current), "whole damage");
  }

  // Padding after every row: only width × 4 bytes of each row are read.
  auto px = synthetic(300, 200, 9);
  std::vector<std::uint8_t> padded(std::size_t{1300} * 200, 0xEE);
  for (std::uint32_t r = 0; r < 200; ++r) std::memcpy(padded.data() + r * 1300, px.data() + r * 1200, 1200);
  round_trip(encoder, decoder, make_frame(300, 200, padded, DamageSet::whole_frame(), 1300), "stride");

  // A new size is a key frame; so is the first frame after the reference was emptied.
  auto resized = encoder.encode(make_frame(77, 33, synthetic(77, 33, 4)));
  ASSERT_TRUE(resized);
  EXPECT_TRUE(resized->key_frame());
  ASSERT_TRUE(decoder.decode(resized->bytes));
  EXPECT_EQ(decoder.surface(), packed_pixels(make_frame(77, 33, synthetic(77, 33, 4))));
  encoder.reset();
  auto after_reset = encoder.encode(make_frame(77, 33, synthetic(77, 33, 4), DamageSet{}));
  ASSERT_TRUE(after_reset);
  EXPECT_TRUE(after_reset->key_frame());
  EXPECT_EQ(after_reset->tiles, 2u);

  // RGBA pictures travel the same way: bytes are copied, never converted.
  Frame rgba = make_frame(64, 64, synthetic(64, 64, 5));
  rgba.format = tavrik_pal::frame::PixelFormat::Rgba8;
  ScreenEncoder other;
  ScreenDecoder other_decoder;
  round_trip(other, other_decoder, rgba, "rgba");
}

}  // namespace
