#pragma once
// Which parts of a picture changed since the previous one.

#include <vector>

#include "tavrik-pal/rect.hpp"

namespace tavrik_pal::frame {

// A list of rectangles in picture coordinates (0,0 is the top-left pixel), or the whole frame.
// When `whole` is set, `rects` is empty and stays empty. An empty set means nothing changed.
struct DamageSet {
  std::vector<Rect> rects;
  bool whole = false;

  static DamageSet whole_frame() { return DamageSet{{}, true}; }

  // Appends the rectangle as it is (no clipping, no merging, duplicates kept); an empty rectangle,
  // or anything once the whole frame is damaged, changes nothing.
  void push(const Rect& rect) {
    if (whole || rect.empty()) return;
    rects.push_back(rect);
  }

  void make_whole() {
    whole = true;
    rects.clear();
  }

  // Nothing changed.
  bool empty() const { return !whole && rects.empty(); }

  friend bool operator==(const DamageSet&, const DamageSet&) = default;
};

}  // namespace tavrik_pal::frame
