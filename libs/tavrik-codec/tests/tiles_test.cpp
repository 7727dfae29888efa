/*
 * Checks that tiles_for maps a DamageSet onto a grid of 2^shift-pixel cells clipped at the frame
 * edges, giving each touched cell once, ordered by row and then column.
 */
#include <gtest/gtest.h>

#include "tavrik-codec/encoder.hpp"

namespace {

using tavrik_codec::encode::Tile;
using tavrik_codec::encode::tiles_for;
using tavrik_pal::frame::DamageSet;
using tavrik_pal::frame::Rect;

DamageSet rects(std::vector<Rect> list) { return DamageSet{std::move(list), false}; }

TEST(TilesFor, CutsTheGridAtTheEdgesAndTakesEachCellOnce) {
  struct Case {
    const char* what;
    DamageSet damage;
    std::uint32_t width, height;
    std::vector<Tile> expected;
  };
  const Case cases[] = {
      {"1x1", DamageSet::whole_frame(), 1, 1, {{0, 0, 1, 1}}},
      {"100x70 whole", DamageSet::whole_frame(), 100, 70,
       {{0, 0, 64, 64}, {64, 0, 36, 64}, {0, 64, 64, 6}, {64, 64, 36, 6}}},
      {"overlaps and repeats, sorted by y then x", rects({{70, 65, 5, 5}, {0, 0, 100, 1}, {70, 65, 5, 5}, {10, 10, 1, 1}}),
       100, 70, {{0, 0, 64, 64}, {64, 0, 36, 64}, {64, 64, 36, 6}}},
      {"negative corner clipped at 0", rects({{-50, -50, 51, 51}}), 100, 70, {{0, 0, 64, 64}}},
      {"wholly outside", rects({{100, 0, 5, 5}, {0, 70, 5, 5}, {-10, -10, 10, 10}, {5, 5, 0, 9}}), 100, 70, {}},
      {"edges far past the 32-bit range", rects({{INT32_MAX, 0, UINT32_MAX, 1}, {INT32_MIN, 0, UINT32_MAX, 1}}), 100,
       70, {{0, 0, 64, 64}, {64, 0, 36, 64}}},
      {"a rectangle ending on a cell edge", rects({{0, 0, 64, 64}}), 100, 70, {{0, 0, 64, 64}}},
  };
  for (const Case& c : cases) EXPECT_EQ(tiles_for(c.damage, c.width, c.height, 6), c.expected) << c.what;
}

TEST(TilesFor, AFullHdScreenHas510TilesWithAShortLastRow) {
  // 1920 / 64 = 30 columns and 1080 / 64 rounds up to 17 rows, so there are 510 tiles. The last
  // row is 1080 − 1024 = 56 high.
  auto tiles = tiles_for(DamageSet::whole_frame(), 1920, 1080, 6);
  ASSERT_EQ(tiles.size(), 510u);
  EXPECT_EQ(tiles.back(), (Tile{1856, 1024, 64, 56}));
  // 256-pixel cells: 1920 / 256 rounds up to 8 columns and 1080 / 256 to 5 rows.
  EXPECT_EQ(tiles_for(DamageSet::whole_frame(), 1920, 1080, 8).size(), 8u * 5u);
}

}  // namespace
