#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tavrik-session/pacing/pacing.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::nanoseconds;
using tavrik_session::pacing::Pacing;

const std::string kKeepingUp = "the link is keeping up";
std::string held_to(int fps) {
  return "holding the picture to about " + std::to_string(fps) +
         " frames a second and compressing harder, because the link is not keeping up";
}

// One look and the state it must leave; intervals within a microsecond, since recovery is
// computed in single precision.
struct Look {
  std::uint64_t dropped;
  nanoseconds rtt;
  double interval_us;
  int level;
  std::uint32_t clean;
};

void walk(Pacing& pacing, const std::vector<Look>& looks, const char* what) {
  for (std::size_t i = 0; i < looks.size(); ++i) {
    const Look& l = looks[i];
    pacing.observe(l.dropped, l.rtt);
    EXPECT_NEAR(static_cast<double>(pacing.interval.count()) / 1000.0, l.interval_us, 1.0) << what << ", look " << i;
    EXPECT_EQ(pacing.level, l.level) << what << ", look " << i;
    EXPECT_EQ(pacing.clean_looks, l.clean) << what << ", look " << i;
    EXPECT_GE(pacing.interval, pacing.base_interval) << what << ", look " << i;
  }
}

TEST(Pacing, StartsAtTheConfiguredRate) {
  const struct {
    std::uint32_t fps;
    nanoseconds interval;
  } cases[] = {{60, 16'666us}, {7, 142'857us}, {1, 1s}, {0, 0ns}};
  for (const auto& c : cases) {
    Pacing p(c.fps);
    EXPECT_EQ(p.base_interval, c.interval) << c.fps;
    EXPECT_EQ(p.interval, c.interval) << c.fps;
    EXPECT_EQ(p.level, 1) << c.fps;
    EXPECT_EQ(p.clean_looks, 0u) << c.fps;
    EXPECT_EQ(p.describe(), kKeepingUp) << c.fps;
  }
}

TEST(Pacing, BacksOffAtOnceAndRecoversSlowly) {
  Pacing p(60);
  walk(p,
       {
           {3, 0ns, 16'666, 9, 0},    // first compress harder
           {1, 0ns, 33'332, 9, 0},    // then halve the rate, look after look
           {1, 0ns, 66'664, 9, 0},
           {1, 5ms, 133'328, 9, 0},
           {2, 0ns, 200'000, 9, 0},   // capped at 5 frames a second
           {9, 0ns, 200'000, 9, 0},
       },
       "back-off");
  EXPECT_EQ(p.describe(), held_to(5));

  // Two clean looks per step, each a quarter faster, never past the configured rate; the level
  // returns only after two more clean looks there.
  std::vector<Look> recovery;
  for (double us : {150'000.0, 112'500.0, 84'375.0, 63'281.25, 47'460.9, 35'595.7, 26'696.8, 20'022.6, 16'666.0}) {
    recovery.push_back({0, 0ns, recovery.empty() ? 200'000.0 : recovery.back().interval_us, 9, 1});
    recovery.push_back({0, 100ms, us, 9, 0});  // a round trip of exactly 100 ms is still clean
  }
  recovery.push_back({0, 0ns, 16'666, 9, 1});
  recovery.push_back({0, 0ns, 16'666, 1, 0});
  walk(p, recovery, "recovery");
  EXPECT_EQ(p.describe(), kKeepingUp);
}

TEST(Pacing, ASlowRoundTripHoldsThePictureToTenFrames) {
  Pacing p(60);
  walk(p,
       {
           {0, 0ns, 16'666, 1, 1},
           {0, 150ms, 100'000, 1, 0},  // at once, and the clean count starts again; level untouched
           {0, 150ms, 100'000, 1, 1},  // already at 100 ms: the look counts as clean
           {0, 150ms, 75'000, 1, 0},
           {0, 150ms, 100'000, 1, 0},  // below 100 ms again with the link still slow
       },
       "slow round trip");
  EXPECT_EQ(p.describe(), held_to(10));
}

// At 1 to 4 frames a second the 200 ms cap lies below the configured interval: backing off must
// not speed the picture up.
TEST(Pacing, BackingOffNeverSendsFasterThanConfigured) {
  Pacing p(2);
  walk(p, {{1, 0ns, 500'000, 9, 0}, {1, 0ns, 500'000, 9, 0}, {0, 0ns, 500'000, 9, 1}, {0, 0ns, 500'000, 1, 0}},
       "2 fps");
  Pacing unpaced(0);
  walk(unpaced, {{1, 0ns, 0, 9, 0}, {1, 0ns, 1'000, 9, 0}, {1, 0ns, 2'000, 9, 0}}, "no limit");
  EXPECT_EQ(unpaced.describe(), held_to(500));
}

}  // namespace
