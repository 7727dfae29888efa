/*
 * Tests three free functions of the pipeline. pacing_interval turns a frame rate into the minimum
 * time between pictures. merge_down shrinks a rectangle list to a limit by repeatedly merging the
 * cheapest pair. absorb_pending folds damage kept from dropped pictures into the next picture's
 * damage. absorb_pending appends the pending rectangles after the picture's own, turns the result
 * whole once coverage reaches a threshold, and uses merge_down to cap the list at 64.
 */
#include <gtest/gtest.h>

#include "tavrik-pal/pipeline.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_pal::frame::DamageSet;
using tavrik_pal::frame::Rect;
using tavrik_pal::pipeline::absorb_pending;
using tavrik_pal::pipeline::merge_down;
using tavrik_pal::pipeline::pacing_interval;

// Wraps a list as damage that is not whole.
DamageSet rects(std::vector<Rect> list) { return DamageSet{std::move(list), false}; }

// 65 small squares far apart on a 4000 × 4000 picture.
std::vector<Rect> far_apart(std::size_t n) {
  // Square i sits at column i % 8 × 500 and row i / 8 × 400. For example, i = 10 lands at (1000,
  // 400), and for 70 squares the last lands at (2500, 3200), still inside 4000 × 4000.
  std::vector<Rect> list;
  for (std::size_t i = 0; i < n; ++i) list.push_back(Rect{static_cast<int>(i % 8) * 500, static_cast<int>(i / 8) * 400, 10, 10});
  return list;
}

TEST(PacingInterval, IsOneOverTheFrameRateAndNeverZero) {
  // A rate of 0 is treated like 1, giving 1 s instead of a division by zero.
  EXPECT_EQ(pacing_interval(0), 1s);
  EXPECT_EQ(pacing_interval(1), 1s);
  const double micros = std::chrono::duration<double, std::micro>(pacing_interval(60)).count();
  EXPECT_NEAR(micros, 16666.67, 0.5);
}

TEST(MergeDown, MergesTheCheapestPairFirstFoundAmongEqualCosts) {
  // One overlapping pair among far-apart squares costs 0 and is the one merged.
  auto list = far_apart(65);
  // Square 40 is moved to overlap square 10 one row lower. Their union (10 × 11) lands in slot 10,
  // and the last square moves into the freed slot 40.
  list[40] = Rect{list[10].x, list[10].y + 1, 10, 10};
  const Rect last = list.back();
  merge_down(list, 64);
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list[10], (Rect{list[10].x, list[10].y, 10, 11}));
  EXPECT_EQ(list[40], last);

  // Equal rectangles all cost 0 with each other: the first two merge.
  std::vector<Rect> equal(65, Rect{1, 2, 3, 4});
  // The first pair merges into slot 0, and the removed slot is filled by moving the last element
  // there.
  equal.back() = Rect{9, 9, 3, 4};  // so the move of the last one into place 1 shows
  merge_down(equal, 64);
  ASSERT_EQ(equal.size(), 64u);
  EXPECT_EQ(equal[0], (Rect{1, 2, 3, 4}));
  EXPECT_EQ(equal[1], (Rect{9, 9, 3, 4}));

  // An empty rectangle adds nothing to a union.
  std::vector<Rect> with_empty = {Rect{100, 100, 0, 0}, Rect{5, 5, 2, 2}, Rect{900, 900, 2, 2}};
  merge_down(with_empty, 2);
  EXPECT_EQ(with_empty, (std::vector<Rect>{Rect{5, 5, 2, 2}, Rect{900, 900, 2, 2}}));
}

TEST(AbsorbPending, AppendsMergesAndWidensByCoverage) {
  struct Case {
    const char* what;
    DamageSet picture;
    DamageSet pending;
    std::uint32_t width, height;
    DamageSet expected;
  };
  const Rect a{0, 0, 10, 10}, b{50, 50, 5, 5};
  std::vector<Rect> many = far_apart(70);
  // Coverage is the summed area of all rectangles over width × height, with no overlap removed. It
  // widens to whole somewhere between 84% and 85%. When nothing is pending, even 90% and 70
  // rectangles pass unchanged. A 0 × 0 picture counts as one pixel, so a 1 × 1 rectangle covers it
  // fully.
  const Case cases[] = {
      {"nothing pending: 70 rectangles pass unchanged", rects(many), DamageSet{}, 4000, 4000, rects(many)},
      {"nothing pending: 90% coverage passes unchanged", rects({Rect{0, 0, 90, 100}}), DamageSet{}, 100, 100,
       rects({Rect{0, 0, 90, 100}})},
      {"pending goes after the picture's own", rects({a}), rects({b}), 1000, 1000, rects({a, b})},
      {"84% stays a list", DamageSet{}, rects({Rect{0, 0, 84, 100}}), 100, 100, rects({Rect{0, 0, 84, 100}})},
      {"85% becomes whole", DamageSet{}, rects({Rect{0, 0, 85, 100}}), 100, 100, DamageSet::whole_frame()},
      {"overlaps count twice", rects({Rect{0, 0, 43, 100}}), rects({Rect{0, 0, 43, 100}}), 100, 100,
       DamageSet::whole_frame()},
      {"whole pending makes the picture whole", rects({a}), DamageSet::whole_frame(), 100, 100,
       DamageSet::whole_frame()},
      {"a whole picture stays whole", DamageSet::whole_frame(), rects({a}), 100, 100, DamageSet::whole_frame()},
      {"a zero-sized picture counts as one pixel", DamageSet{}, rects({Rect{0, 0, 1, 1}}), 0, 0,
       DamageSet::whole_frame()},
  };
  for (const Case& c : cases) {
    DamageSet picture = c.picture, pending = c.pending;
    // In every case the pending damage is emptied once it has been absorbed.
    absorb_pending(picture, pending, c.width, c.height);
    EXPECT_EQ(picture, c.expected) << c.what;
    EXPECT_TRUE(pending.empty()) << c.what;
  }

  // More than 64 after adding the pending ones: merged down to 64.
  DamageSet picture = rects(far_apart(60));
  // 60 + 6 = 66 rectangles cover far below the threshold, so the list stays a list and is merged
  // down to 64.
  DamageSet pending = rects({Rect{3900, 3900, 1, 1}, Rect{3950, 3950, 1, 1}, Rect{10, 3000, 1, 1},
                             Rect{20, 3000, 1, 1}, Rect{30, 3000, 1, 1}, Rect{40, 3000, 1, 1}});
  absorb_pending(picture, pending, 4000, 4000);
  EXPECT_FALSE(picture.whole);
  EXPECT_EQ(picture.rects.size(), 64u);
}

}  // namespace
