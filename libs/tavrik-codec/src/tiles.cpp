/*
 * Turns a frame's damage into the grid tiles of edge 2^shift that it touches, clipped to the
 * frame, each listed once and ordered by row, then column. Whole-frame damage is treated as one
 * rectangle covering the frame.
 */
#include <algorithm>

#include "tavrik-codec/encoder.hpp"

namespace tavrik_codec::encode {

std::vector<Tile> tiles_for(const tavrik_pal::frame::DamageSet& damage, std::uint32_t width, std::uint32_t height,
                            std::uint8_t shift) {
  using tavrik_pal::frame::Rect;
  const std::uint64_t edge = std::uint64_t{1} << shift;
  const Rect whole{0, 0, width, height};
  const std::span<const Rect> rects = damage.whole ? std::span<const Rect>(&whole, 1) : std::span<const Rect>(damage.rects);

  // Grid cells as (row << 32 | column), so that sorting orders them by y, then x.
  std::vector<std::uint64_t> cells;
  for (const Rect& r : rects) {
    // Clipping in signed 64-bit keeps negative origins and rectangles past the edge from wrapping.
    const std::int64_t left = std::max<std::int64_t>(r.x, 0);
    const std::int64_t top = std::max<std::int64_t>(r.y, 0);
    const std::int64_t right = std::min<std::int64_t>(r.right(), width);
    const std::int64_t bottom = std::min<std::int64_t>(r.bottom(), height);
    if (right <= left || bottom <= top) continue;
    // The cell range is inclusive: with edge 64, a span from x 60 to 70 covers columns 0 and 1.
    for (std::uint64_t row = top / edge; row <= static_cast<std::uint64_t>(bottom - 1) / edge; ++row) {
      for (std::uint64_t col = left / edge; col <= static_cast<std::uint64_t>(right - 1) / edge; ++col) {
        cells.push_back(row << 32 | col);
      }
    }
  }
  std::sort(cells.begin(), cells.end());
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());

  std::vector<Tile> tiles;
  tiles.reserve(cells.size());
  for (std::uint64_t cell : cells) {
    const std::uint64_t x = (cell & 0xffffffffu) * edge, y = (cell >> 32) * edge;
    // Edge tiles are cut to the frame: a width of 100 with edge 64 gives a last column 36 wide.
    tiles.push_back(Tile{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                         static_cast<std::uint32_t>(std::min<std::uint64_t>(edge, width - x)),
                         static_cast<std::uint32_t>(std::min<std::uint64_t>(edge, height - y))});
  }
  return tiles;
}

}  // namespace tavrik_codec::encode
