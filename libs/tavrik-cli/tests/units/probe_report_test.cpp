/*
 * Tests for probe_report, which turns ProbeOptions, a ProbeRun of measured samples, ProbeCounts
 * and ProbeTiles into report lines. One test pins the whole report for an idle zero-second run,
 * where every division by zero seconds or zero frames prints zero. The others look for single
 * lines, which checks how percentiles are chosen, how values are rounded, that the failure list is
 * cut short, the singular wording, and how the options shape the codec section.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "probe.hpp"

namespace tavrik {
namespace {

// Matches a whole line exactly, so spacing and padding are part of each check.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(ProbeReport, AnIdleZeroSecondProbeReportsZerosNotNaN) {
  ProbeOptions options;
  options.seconds = 0;
  // Nothing was captured, yet the delivery ratio prints 1.00 and the lossless check reads
  // "passed". The closing note about an unchanging screen appears for this idle run.
  const auto lines = probe_report(options, ProbeRun{}, ProbeCounts{.idle = 12}, ProbeTiles{});
  const std::vector<std::string> expected = {
      "",
      "THROUGHPUT",
      "  frames captured      0",
      "  frames delivered     0",
      "  frames dropped       0",
      "  delivered per second 0.0",
      "  delivery ratio       1.00",
      "",
      "LATENCY, capture to consumer",
      "  no frames were delivered, so there is nothing to measure",
      "",
      "SCREEN CODEC",
      "  lossless check       passed on every frame",
      "  compression          0.0x",
      "  damaged pixels       0.0 MB raw  ->  0.00 MB on the wire",
      "  bandwidth            0 kbit/s at this activity level",
      "  tiles                0 total: 0% solid, 0% 16-colour, 0% 256-colour, 0% raw",
      "  encode               0.00 ms median, 0.00 ms worst",
      "  decode               0.00 ms median, 0.00 ms worst",
      "",
      "CONTENT",
      "  mean damage          0.0% of the screen",
      "  idle polls           12",
      "  cursor-only updates  0",
      "  recoveries           0",
      "  raw pixel volume     0.0 MB over 0s, 0.0 MB/s uncompressed",
      "",
      "  The screen never changed during the probe, which is the zero-bit path",
      "  working as intended. Move a window and run it again to see frames.",
  };
  EXPECT_EQ(lines, expected);
}

TEST(ProbeReport, MeasuredValues) {
  ProbeOptions options;
  options.seconds = 2;
  ProbeRun run;
  // Latencies are in microseconds; sorted they are 1, 2, 3 and 10 ms. The 95th percentile takes
  // index round(3 × 0.95) = 3, which is 10 ms.
  run.latencies = {3000, 1000, 2000, 10000};  // unsorted on purpose
  run.damage = {1.0f, 0.0f, 0.5f, 0.5f};
  // Encode median: index round(1 × 0.5) rounds up to 1, which picks 1500 µs, or 1.50 ms.
  run.encode_times = {900, 1500};
  run.decode_times = {400};
  run.failures = {"encode: one", "decode: two", "encode: three", "encode: four", "decode: five"};
  run.mismatches = 2;
  run.cursor_updates = 7;
  run.recovery_notes = 3;
  run.raw_bytes = 16'588'800;
  run.wire_bytes = 250'000;
  run.pixel_bytes = 33'177'600;
  // 119 frames delivered over 2 s gives 59.5 per second, and 119 / 300 = 0.397 prints as 0.40.
  const ProbeCounts counts{.captured = 300, .delivered = 119, .dropped = 181, .idle = 4, .recoveries = 1};
  const ProbeTiles tiles{.tiles = 520, .solid = 510, .palette16 = 8, .palette256 = 0, .raw = 2,
                         .raw_bytes = 16'588'800, .wire_bytes = 250'000};
  const auto lines = probe_report(options, run, counts, tiles);

  // The worked values: 16,588,800 / 250,000 = 66.4x compression. 250,000 bytes × 8 over 2 s is
  // 1000 kbit/s. Tile shares of 510, 8 and 2 out of 520 round to 98%, 2% and 0%. Mean damage is
  // 2.0 / 4 = 50%. 33,177,600 bytes is 33.2 MB, and over 2 s that is 16.6 MB/s, with MB counted as
  // 10^6 bytes. counts.recoveries is only 1, so the 3 notes decide the recoveries line.
  const char* expected[] = {
      "  delivered per second 59.5",
      "  delivery ratio       0.40",
      "  median               3.00 ms",  // index round(3 × 0.5) = 2 of 1, 2, 3, 10 ms
      "  95th percentile      10.00 ms",
      "  worst                10.00 ms",
      "  FAILURES             5",
      "    encode: one",
      "    encode: three",
      "  LOSSLESS CHECK       FAILED on 2 frames",
      "  compression          66.4x",
      "  damaged pixels       16.6 MB raw  ->  0.25 MB on the wire",
      "  bandwidth            1000 kbit/s at this activity level",
      "  tiles                520 total: 98% solid, 2% 16-colour, 0% 256-colour, 0% raw",
      "  encode               1.50 ms median, 1.50 ms worst",
      "  decode               0.40 ms median, 0.40 ms worst",
      "  mean damage          50.0% of the screen",
      "  cursor-only updates  7",
      "  recoveries           3",  // never fewer than the notes printed
      "  raw pixel volume     33.2 MB over 2s, 16.6 MB/s uncompressed",
  };
  // The FAILURES count includes all five failures, even though fewer are listed.
  for (const char* line : expected) EXPECT_TRUE(has(lines, line)) << line;
  EXPECT_FALSE(has(lines, "    encode: four"));  // only the first three failures are shown
  EXPECT_FALSE(has(lines, "  The screen never changed during the probe, which is the zero-bit path"));
}

TEST(ProbeReport, OneMismatchIsOneFrame) {
  ProbeOptions options;
  ProbeRun run;
  run.mismatches = 1;
  // A single mismatch uses the singular "frame".
  EXPECT_TRUE(has(probe_report(options, run, ProbeCounts{}, ProbeTiles{}), "  LOSSLESS CHECK       FAILED on 1 frame"));
}

TEST(ProbeReport, CodecSectionFollowsTheOptions) {
  ProbeOptions no_verify;
  no_verify.verify = false;
  // With verification off, the codec section stays, but its lossless-check line is gone.
  auto lines = probe_report(no_verify, ProbeRun{}, ProbeCounts{}, ProbeTiles{});
  EXPECT_TRUE(has(lines, "SCREEN CODEC"));
  EXPECT_TRUE(has(lines, "  compression          0.0x"));
  EXPECT_FALSE(has(lines, "  lossless check       passed on every frame"));

  ProbeOptions no_codec;
  no_codec.codec = false;
  no_codec.verify = false;
  // With the codec off, the whole codec section is gone, while the CONTENT section is still
  // printed.
  lines = probe_report(no_codec, ProbeRun{}, ProbeCounts{}, ProbeTiles{});
  EXPECT_FALSE(has(lines, "SCREEN CODEC"));
  EXPECT_FALSE(has(lines, "  compression          0.0x"));
  EXPECT_TRUE(has(lines, "CONTENT"));
}

}  // namespace
}  // namespace tavrik
