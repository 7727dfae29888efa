#include "tavrik-session/pacing/pacing.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tavrik_session::pacing {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

constexpr nanoseconds kSlowest = 200ms;  // 5 frames a second
constexpr nanoseconds kFastestBackoff = 1ms;
constexpr nanoseconds kSlowLink = 100ms;  // a round trip above this holds the picture to 10 fps
constexpr float kRecoveryStep = 0.75f;    // each recovery step speeds up by a third

// Scales in single-precision seconds and rounds back to the nearest nanosecond.
nanoseconds scaled(nanoseconds d, float factor) {
  const float seconds = static_cast<float>(d.count() / 1'000'000'000) +
                        static_cast<float>(d.count() % 1'000'000'000) / 1e9f;
  return nanoseconds(std::llround(static_cast<double>(seconds * factor) * 1e9));
}

}  // namespace

Pacing::Pacing(std::uint32_t fps)
    : base_interval(fps == 0 ? nanoseconds::zero() : std::chrono::microseconds(1'000'000 / fps)),
      interval(base_interval) {}

void Pacing::observe(std::uint64_t dropped, nanoseconds rtt) {
  if (dropped > 0) {
    clean_looks = 0;
    if (level < 9) {  // first compress harder, and only then send less often
      level = 9;
      return;
    }
    // Backing off never sends faster than the configured rate: at 1 to 4 frames a second the cap
    // of 200 ms would otherwise speed the picture up on a link that is already behind.
    interval = std::max(base_interval, std::clamp(interval * 2, kFastestBackoff, kSlowest));
    return;
  }
  if (rtt > kSlowLink && interval < kSlowLink) {
    clean_looks = 0;
    interval = kSlowLink;
    return;
  }
  if (++clean_looks < 2) return;
  clean_looks = 0;
  if (interval > base_interval) {
    interval = std::max(base_interval, scaled(interval, kRecoveryStep));
  } else {
    level = 1;
  }
}

std::string Pacing::describe() const {
  if (level == 1 && interval <= base_interval) return "the link is keeping up";
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(interval).count();
  const long long per_second = interval == nanoseconds::zero() ? 0 : 1'000'000 / std::max<long long>(micros, 1);
  return fmt::format(
      "holding the picture to about {} frames a second and compressing harder, because the link is not keeping up",
      per_second);
}

}  // namespace tavrik_session::pacing
