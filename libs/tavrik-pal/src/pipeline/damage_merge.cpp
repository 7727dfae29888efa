/*
 * Paces frames and keeps damage lists small. pacing_interval turns a frame-rate cap into a delay
 * between deliveries. absorb_pending adds damage held back from dropped frames to the next
 * delivered frame, then uses merge_down to cap it at 64 rectangles and makes the damage whole once
 * most of the frame is covered.
 */
#include <algorithm>
#include <limits>

#include "tavrik-pal/pipeline.hpp"

namespace tavrik_pal::pipeline {

namespace {

using frame::Rect;

// The smallest rectangle holding both; an empty rectangle adds nothing to the other.
Rect unite(const Rect& a, const Rect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const std::int64_t left = std::min<std::int64_t>(a.x, b.x);
  const std::int64_t top = std::min<std::int64_t>(a.y, b.y);
  const std::int64_t right = std::max(a.right(), b.right());
  const std::int64_t bottom = std::max(a.bottom(), b.bottom());
  // Spans are computed in 64 bits and clamped to the uint32 range, because two far-apart
  // rectangles can span more than a 32-bit size.
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
              static_cast<std::uint32_t>(std::min(right - left, kMax)),
              static_cast<std::uint32_t>(std::min(bottom - top, kMax))};
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// What merging the pair adds beyond the two rectangles' own areas (0 when they overlap enough).
std::uint64_t cost(const Rect& a, const Rect& b) {
  // Example: 10x10 at (0,0) and 10x10 at (10,0) unite to 20x10 = 200, and 200 - 100 - 100 = 0.
  // Overlapping pairs also give 0, because the subtraction saturates.
  return saturating_sub(saturating_sub(unite(a, b).area(), a.area()), b.area());
}

}  // namespace

std::chrono::steady_clock::duration pacing_interval(std::uint32_t max_fps) {
  // A max_fps of 0 is treated as 1, giving one second; 30 gives about 33.3 ms.
  const float seconds = 1.0f / static_cast<float>(std::max<std::uint32_t>(max_fps, 1));
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<float>(seconds));
}

void merge_down(std::vector<Rect>& rects, std::size_t limit) {
  // Each pass removes one rectangle, so a list above the limit shrinks to it; with a limit of 0 or
  // 1 it stops at a single rectangle.
  while (rects.size() > limit && rects.size() >= 2) {
    std::size_t best_i = 0, best_j = 1;
    std::uint64_t best = cost(rects[0], rects[1]);
    for (std::size_t i = 0; i < rects.size() && best > 0; ++i) {
      for (std::size_t j = i + 1; j < rects.size(); ++j) {
        const std::uint64_t c = cost(rects[i], rects[j]);
        if (c < best) {
          best = c;
          best_i = i;
          best_j = j;
          if (best == 0) break;  // nothing later can be strictly cheaper
        }
      }
    }
    rects[best_i] = unite(rects[best_i], rects[best_j]);
    // best_j is always after best_i, so filling best_j's slot from the back and popping never
    // moves the union just stored; the order of the list is not kept.
    rects[best_j] = rects.back();
    rects.pop_back();
  }
}

void absorb_pending(frame::DamageSet& damage, frame::DamageSet& pending, std::uint32_t width, std::uint32_t height) {
  if (pending.empty()) return;
  if (!damage.whole) {
    if (pending.whole) {
      damage.make_whole();
    } else {
      damage.rects.insert(damage.rects.end(), pending.rects.begin(), pending.rects.end());
    }
  }
  if (!damage.whole) {
    merge_down(damage.rects, 64);
    std::uint64_t covered = 0;
    for (const Rect& r : damage.rects) covered += r.area();
    const std::uint64_t frame_area = std::max<std::uint64_t>(std::uint64_t{width} * height, 1);
    // Example: on a 100x100 frame, rectangles adding up to 8,500 pixels reach 0.85 and the damage
    // becomes whole. Overlaps are counted twice, so covered can exceed what is really changed.
    if (static_cast<float>(covered) / static_cast<float>(frame_area) >= 0.85f) damage.make_whole();
  }
  // Pending is cleared even when the damage was already whole, because whole damage covers it.
  pending = {};
}

}  // namespace tavrik_pal::pipeline
