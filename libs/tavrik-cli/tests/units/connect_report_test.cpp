// The statistics `tavrik connect` keeps of the pictures it receives, and its report.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "connect/stats.hpp"
#include "format.hpp"

namespace tavrik::connect {
namespace {

using tavrik_session::view::ReceivedFrame;
using Lines = std::vector<std::string>;

ReceivedFrame junk(std::uint64_t sequence, std::uint32_t age = 0, bool self_contained = false) {
  return ReceivedFrame{{1, 2, 3}, sequence, age, self_contained};
}

TEST(ConnectStats, SequenceGapsCountOnlyWhatWasSkipped) {
  struct Row {
    std::vector<std::uint64_t> sequences;
    std::uint64_t gaps;
  };
  const Row rows[] = {{{1, 2, 5}, 2}, {{5, 3}, 0}, {{7}, 0}, {{1, 1, 2}, 0}, {{2, 10, 4, 6}, 8}};
  for (const auto& row : rows) {
    ConnectStats stats;
    for (auto s : row.sequences) (void)stats.arrived(junk(s));
    EXPECT_EQ(stats.sequence_gaps, row.gaps) << ::testing::PrintToString(row.sequences);
  }
}

// A frame the decoder refuses is still counted as arrived (its size, its age, its flag), but not
// as decoded.
TEST(ConnectStats, RefusedFrameIsCountedAsArrivedOnly) {
  ConnectStats stats;
  const auto refused = stats.arrived(junk(1, 500, true));
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->empty());
  EXPECT_EQ(stats.decode_failures, 1u);
  EXPECT_EQ(stats.frames_decoded, 0u);
  EXPECT_EQ(stats.self_contained, 1u);
  EXPECT_EQ(stats.frame_sizes.sorted(), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(stats.capture_ages.sorted(), (std::vector<std::uint64_t>{500}));
  EXPECT_TRUE(stats.decode_times.empty());
}

// An hour or a day of pictures keeps the figures in the same few kilobytes: a run as long as the
// sample is exact, a longer one is an even sample of every picture, and the largest and the total
// are always exact.
TEST(ConnectStats, FiguresStayBoundedHoweverLongTheRun) {
  ConnectStats stats;
  const std::uint64_t pictures = 3 * FrameFigures::kept;
  for (std::uint64_t i = 0; i < pictures; ++i) {
    (void)stats.arrived(ReceivedFrame{{1, 2, 3}, i, static_cast<std::uint32_t>((i * 7919) % pictures), false});
  }
  EXPECT_LE(stats.frame_sizes.size(), FrameFigures::kept);
  EXPECT_LE(stats.capture_ages.size(), FrameFigures::kept);

  FrameFigures figures;
  std::vector<std::uint64_t> all;
  for (std::uint64_t i = 1; i <= 10 * FrameFigures::kept; ++i) {
    const std::uint64_t value = (i * 2654435761u) % 1'000'003;  // every order of magnitude, shuffled
    figures.add(value);
    all.push_back(value);
    if (i == FrameFigures::kept) {
      std::vector<std::uint64_t> so_far = all;
      std::sort(so_far.begin(), so_far.end());
      EXPECT_EQ(figures.sorted(), so_far);
    }
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(figures.size(), FrameFigures::kept);
  EXPECT_EQ(figures.count(), all.size());
  EXPECT_EQ(figures.largest(), all.back());
  EXPECT_EQ(figures.total(), std::accumulate(all.begin(), all.end(), std::uint64_t{0}));
  const auto held = figures.sorted();
  for (float p : {0.5f, 0.95f}) {
    const double exact = static_cast<double>(format::quantile(all, p));
    EXPECT_NEAR(static_cast<double>(format::quantile(held, p)), exact, 0.02 * 1'000'003) << p;
  }
}

TEST(ConnectReport, NothingArrived) {
  ConnectStats stats;
  stats.cursor_updates = 2;
  const Lines expected{
      "SESSION",
      "  ran for              3.0 s",
      "  frames decoded       0",
      "  self-contained       0",
      "  sequence gaps        0 (numbers with no picture: captures the host held back, unchanged or shed, and "
      "cursor updates, which take numbers too)",
      "  cursor updates       2",
      "  decode failures      0",
      "  unknown frames       4",
      "",
      "SURFACE",
      "  complete             no, no self-contained frame arrived",
      "",
      "THROUGHPUT",
      "  received             3 KB in 3.0 s",
      "  bandwidth            11 kbit/s",
      "  frames per second    0.0",
      "",
      "LATENCY",
      "  no frames arrived, so nothing was measured",
  };
  EXPECT_EQ(report_lines(stats, 3.0f, LinkCounters{4000, 4, 0}), expected);
}

// With frames: medians and p95 by the rounding rule, durations in us or ms, and the estimate
// from half the round trip.
TEST(ConnectReport, LatencyFromTheMeasuredLists) {
  ConnectStats stats;
  stats.frames_decoded = 4;
  stats.frame_sizes = {4000, 1000, 2048, 3000};
  stats.capture_ages = {900, 100, 900, 2000};
  stats.decode_times = {300, 250, 400, 300};
  const Lines latency{
      "  frame size           3000 median, 4000 largest, 9 KB total",
      "  frames per second    2.0",
      "",
      "LATENCY",
      "  capture to send      900 us median, 2.00 ms p95   (measured by the host)",
      "  decode               300 us median, 400 us p95   (measured here)",
  };
  const auto tail = [](const Lines& lines, std::size_t n) { return Lines(lines.end() - n, lines.end()); };

  Lines measured = latency;
  measured.push_back("  round trip           1.50 ms   (measured by the link)");
  measured.push_back("  end to end           about 1.95 ms   (ESTIMATE: assumes the path is symmetric)");
  EXPECT_EQ(tail(report_lines(stats, 2.0f, LinkCounters{10240, 0, 1500}), measured.size()), measured);

  // No round trip yet (or no link left at the end): no estimate either.
  Lines unmeasured = latency;
  unmeasured.push_back("  round trip           not yet measured");
  EXPECT_EQ(tail(report_lines(stats, 2.0f, LinkCounters{}), unmeasured.size()), unmeasured);
}

}  // namespace
}  // namespace tavrik::connect
