// Coding the tiles of a frame on several threads must change nothing a receiver could see: the
// same bytes, the same counts and the same retained picture as one thread, frame after frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <tavrik-base/thread.hpp>

#include "codec_test_support.hpp"
#include "tavrik-codec/encoder.hpp"

namespace {

using codec_test::make_frame;
using tavrik_codec::encode::EncodedFrame;
using tavrik_codec::encode::ScreenEncoder;
using tavrik_pal::frame::DamageSet;
using tavrik_pal::frame::Frame;
using tavrik_pal::frame::Rect;

struct Step {
  std::string what;
  Frame frame;
  std::uint8_t level = 1;
  bool reset = false;  // start again from a key frame
};

// Real screens as key frames, a scroll with whole and partial damage, a change of level, and a
// picture whose edges cut tiles short, with padded rows.
std::vector<Step> steps() {
  std::vector<Step> out;
  for (const char* file : {"web-std-all.png", "web-book-ownership.png", "web-cargo-index.png", "term-man.png"}) {
    auto screen = codec_test::load_screen(file);
    out.push_back({file, make_frame(screen.width, screen.height, std::move(screen.bgra)), 1, true});
  }
  const auto tall = codec_test::load_screen("tall-book-strings.png");
  const DamageSet partial{{Rect{100, 50, 700, 300}, Rect{1500, 900, 420, 180}, Rect{-20, 1000, 90, 200}}, false};
  for (std::uint32_t k = 1; k <= 4; ++k) {
    auto window = codec_test::crop_rows(tall, k * 40, 1080);
    out.push_back({"scroll " + std::to_string(k),
                   make_frame(1920, 1080, std::move(window.bgra), k % 2 ? partial : DamageSet::whole_frame()),
                   static_cast<std::uint8_t>(k == 4 ? 9 : 1)});
  }
  std::mt19937 rng(3);
  std::vector<std::uint8_t> padded(std::size_t{1000 * 4 + 64} * 333);
  for (auto& b : padded) b = static_cast<std::uint8_t>(rng() % 5 * 60);
  out.push_back({"odd size", make_frame(1000, 333, std::move(padded), DamageSet::whole_frame(), 1000 * 4 + 64), 1});
  return out;
}

void expect_same(const EncodedFrame& got, const EncodedFrame& want, const std::string& what) {
  EXPECT_TRUE(got.bytes == want.bytes) << what;
  EXPECT_EQ(got.tiles, want.tiles) << what;
  EXPECT_EQ(got.solid, want.solid) << what;
  EXPECT_EQ(got.palette16, want.palette16) << what;
  EXPECT_EQ(got.palette256, want.palette256) << what;
  EXPECT_EQ(got.raw, want.raw) << what;
  EXPECT_EQ(got.skipped, want.skipped) << what;
  EXPECT_EQ(got.raw_bytes, want.raw_bytes) << what;
  EXPECT_EQ(got.wire_bytes, want.wire_bytes) << what;
}

TEST(ScreenEncoderThreads, GiveExactlyTheBytesOfOneThread) {
  ScreenEncoder one(6, 1, 1);
  std::vector<ScreenEncoder> many;
  for (std::size_t threads : {2, 3, 4}) many.emplace_back(6, 1, threads);
  for (std::size_t i = 0; i < many.size(); ++i) ASSERT_EQ(many[i].threads(), i + 2);

  for (const Step& step : steps()) {
    if (step.reset) one.reset();
    one.set_level(step.level);
    auto want = one.encode(step.frame);
    ASSERT_TRUE(want) << step.what;
    for (ScreenEncoder& encoder : many) {
      if (step.reset) encoder.reset();
      encoder.set_level(step.level);
      auto got = encoder.encode(step.frame);
      ASSERT_TRUE(got) << step.what;
      expect_same(*got, *want, step.what + " on " + std::to_string(encoder.threads()) + " threads");
      EXPECT_TRUE(std::ranges::equal(encoder.retained(), one.retained())) << step.what;
    }
  }
  EXPECT_GT(one.totals().skipped, 0u);  // partial damage compared tiles, and some were unchanged
  EXPECT_GT(one.totals().raw, 0u);
}

TEST(ScreenEncoderThreads, HelpersThatCannotStartLeaveOneThreadThatStillEncodes) {
  tavrik_base::testing::fail_next_spawns(1);
  ScreenEncoder encoder(6, 1, 3);
  EXPECT_EQ(encoder.threads(), 1u);
  const auto screen = codec_test::load_screen("web-std-all.png");
  auto alone = encoder.encode(make_frame(1920, 1080, screen.bgra));
  ScreenEncoder reference;
  auto want = reference.encode(make_frame(1920, 1080, screen.bgra));
  ASSERT_TRUE(alone && want);
  expect_same(*alone, *want, "one thread left");
}

}  // namespace
