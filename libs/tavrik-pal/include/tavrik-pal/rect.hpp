#pragma once
// Pixel geometry shared by display bounds, damage, the pointer space and codec tiles.

#include <cstdint>

namespace tavrik_pal::frame {

// A rectangle in pixels. Edges are computed in 64 bits: x + width can pass the 32-bit range.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool empty() const { return width == 0 || height == 0; }
  std::int64_t right() const { return std::int64_t{x} + width; }
  std::int64_t bottom() const { return std::int64_t{y} + height; }
  std::uint64_t area() const { return std::uint64_t{width} * height; }

  friend bool operator==(const Rect&, const Rect&) = default;
};

// A point in desktop pixels.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

}  // namespace tavrik_pal::frame
