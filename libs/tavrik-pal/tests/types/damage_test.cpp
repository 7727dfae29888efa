/*
 * Checks that DamageSet push drops rectangles with zero width or height, keeps all others
 * unclipped, duplicated and in order, ignores pushes after make_whole, and that Rect edges and
 * area use wider types.
 */
#include "tavrik-pal/damage.hpp"

#include <gtest/gtest.h>

namespace {

using tavrik_pal::frame::DamageSet;
using tavrik_pal::frame::Rect;

TEST(DamageSet, PushKeepsNonEmptyRectanglesAsGiven) {
  DamageSet d;
  EXPECT_TRUE(d.empty());
  d.push({10, 10, 0, 5});  // zero width
  d.push({10, 10, 5, 0});  // zero height
  EXPECT_TRUE(d.empty());

  const Rect a{-5, 3, 20, 20};  // not clipped
  d.push(a);
  d.push(a);  // duplicates kept
  d.push({4000, 4000, 1, 1});
  EXPECT_EQ(d.rects, (std::vector<Rect>{a, a, {4000, 4000, 1, 1}}));
  EXPECT_FALSE(d.whole);
}

TEST(DamageSet, NothingChangesOnceWhole) {
  DamageSet d;
  d.push({0, 0, 8, 8});
  d.make_whole();
  EXPECT_TRUE(d.rects.empty());
  d.push({1, 1, 2, 2});
  EXPECT_EQ(d, DamageSet::whole_frame());
  EXPECT_FALSE(d.empty());
}

TEST(Rect, EdgesDoNotOverflow) {
  // right() must be 2147483647 + 4294967295 = 6442450942 and area() 8589934590; neither fits in 32
  // bits.
  Rect r{INT32_MAX, INT32_MAX, UINT32_MAX, 2};
  EXPECT_EQ(r.right(), std::int64_t{INT32_MAX} + UINT32_MAX);
  EXPECT_EQ(r.area(), std::uint64_t{UINT32_MAX} * 2);
}

}  // namespace
