#pragma once
// How fast and how hard the host's picture loop sends when the link does not keep up. The loop
// reports the frames the link dropped and its round-trip time about twice a second; the answer is
// the time between frames and the compression level. It backs off at once and recovers slowly.

#include <chrono>
#include <cstdint>
#include <string>

namespace tavrik_session::pacing {

struct Pacing {
  // The interval of the configured frame rate, and the floor of `interval`.
  std::chrono::nanoseconds base_interval{};
  // The time between two frames now.
  std::chrono::nanoseconds interval{};
  // 1 (normal) or 9 (the link is not keeping up); the encoder's level is min(level, 10).
  std::uint8_t level = 1;
  // Looks in a row that found nothing dropped.
  std::uint32_t clean_looks = 0;

  // For `fps` frames a second: 1,000,000 / fps whole microseconds (60 gives 16,666 µs); 0 means
  // no interval at all.
  explicit Pacing(std::uint32_t fps);

  // One look: the frames the link dropped since the last look and its round-trip time (zero
  // when none was measured yet).
  void observe(std::uint64_t dropped, std::chrono::nanoseconds rtt);

  // For the console: "the link is keeping up", or how many frames a second the picture is held to.
  std::string describe() const;
};

}  // namespace tavrik_session::pacing
