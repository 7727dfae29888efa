// The report `tavrik probe` prints after capturing. MB here are 1,000,000 bytes and kbit 1000 bits.

#include <fmt/format.h>

#include <algorithm>

#include "format.hpp"
#include "probe.hpp"
#include "tavrik-base/text.hpp"

namespace tavrik {
namespace {

using format::fixed;
using format::kReportColumn;

std::string row(std::string_view label, std::string_view value) { return format::labelled(label, value, kReportColumn); }

// A quantile of sorted microseconds, shown as milliseconds to two places: 1234 µs becomes 1.234,
// shown to two decimals.
std::string ms(std::span<const std::uint64_t> sorted, float p) {
  return fixed(static_cast<double>(format::quantile(sorted, p)) / 1000.0, 2);
}

// Takes its argument by value, so the run's own vectors stay in capture order.
std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> values) {
  std::sort(values.begin(), values.end());
  return values;
}

}  // namespace

std::vector<std::string> probe_report(const ProbeOptions& options, const ProbeRun& run, const ProbeCounts& counts,
                                      const ProbeTiles& tiles) {
  std::vector<std::string> out;
  const float seconds_f = static_cast<float>(options.seconds);
  const double seconds_d = static_cast<double>(options.seconds);
  // A zero-second probe has nothing to spread over time: its rates are 0, not inf or NaN.
  auto per_second_f = [&](float amount) { return options.seconds == 0 ? 0.0f : amount / seconds_f; };
  auto per_second_d = [&](double amount) { return options.seconds == 0 ? 0.0 : amount / seconds_d; };

  out.emplace_back();
  out.emplace_back("THROUGHPUT");
  out.push_back(row("frames captured", std::to_string(counts.captured)));
  out.push_back(row("frames delivered", std::to_string(counts.delivered)));
  out.push_back(row("frames dropped", std::to_string(counts.dropped)));
  out.push_back(row("delivered per second", fixed(per_second_f(static_cast<float>(counts.delivered)), 1)));
  // With nothing captured, nothing was lost, so the ratio shows as 1.
  const float ratio =
      counts.captured == 0 ? 1.0f : static_cast<float>(counts.delivered) / static_cast<float>(counts.captured);
  out.push_back(row("delivery ratio", fixed(ratio, 2)));

  out.emplace_back();
  out.emplace_back("LATENCY, capture to consumer");
  // Skips the quantiles when there are no samples to take them from.
  if (run.latencies.empty()) {
    out.emplace_back("  no frames were delivered, so there is nothing to measure");
  } else {
    const auto latencies = sorted(run.latencies);
    out.push_back(row("median", ms(latencies, 0.5f) + " ms"));
    out.push_back(row("95th percentile", ms(latencies, 0.95f) + " ms"));
    out.push_back(row("worst", ms(latencies, 1.0f) + " ms"));
  }

  if (options.codec) {
    out.emplace_back();
    out.emplace_back("SCREEN CODEC");
    if (!run.failures.empty()) {
      out.push_back(row("FAILURES", std::to_string(run.failures.size())));
      // Every failure is counted, but only the first three messages are listed.
      for (std::size_t i = 0; i < run.failures.size() && i < 3; ++i) out.push_back("    " + run.failures[i]);
    }
    if (options.verify) {
      const std::string frames = tavrik_base::count_of(run.mismatches, "frame", "frames");
      // A failed check gets an uppercase label, like FAILURES, so it stands out among the rows.
      out.push_back(run.mismatches > 0 ? row("LOSSLESS CHECK", "FAILED on " + frames)
                                       : row("lossless check", "passed on every frame"));
    }
    // Uses the encoder's own byte totals, and shows 0 when nothing reached the wire: 12,000,000
    // raw over 400,000 wire bytes gives 30.0x.
    const double compression = tiles.wire_bytes == 0 ? 0.0
                                                     : static_cast<double>(tiles.raw_bytes) /
                                                           static_cast<double>(tiles.wire_bytes);
    out.push_back(row("compression", fixed(compression, 1) + "x"));
    out.push_back(row("damaged pixels", fmt::format("{} MB raw  ->  {} MB on the wire",
                                                    fixed(static_cast<double>(run.raw_bytes) / 1e6, 1),
                                                    fixed(static_cast<double>(run.wire_bytes) / 1e6, 2))));
    // Wire bytes become kilobits spread over the requested seconds: 500,000 bytes over 5 s is 4000
    // kbit / 5 = 800 kbit/s.
    out.push_back(row("bandwidth", fmt::format("{} kbit/s at this activity level",
                                               fixed(per_second_d(static_cast<double>(run.wire_bytes) * 8 / 1000), 0))));
    // Each tile kind as a percentage of all tiles, or 0 when there were none, so no share divides
    // by zero.
    auto share = [&](std::uint64_t count) {
      return tiles.tiles == 0 ? 0.0f : static_cast<float>(count) * 100.0f / static_cast<float>(tiles.tiles);
    };
    out.push_back(row("tiles", fmt::format("{} total: {}% solid, {}% 16-colour, {}% 256-colour, {}% raw", tiles.tiles,
                                           fixed(share(tiles.solid), 0), fixed(share(tiles.palette16), 0),
                                           fixed(share(tiles.palette256), 0), fixed(share(tiles.raw), 0))));
    const auto encodes = sorted(run.encode_times);
    const auto decodes = sorted(run.decode_times);
    out.push_back(row("encode", fmt::format("{} ms median, {} ms worst", ms(encodes, 0.5f), ms(encodes, 1.0f))));
    out.push_back(row("decode", fmt::format("{} ms median, {} ms worst", ms(decodes, 0.5f), ms(decodes, 1.0f))));
  }

  out.emplace_back();
  out.emplace_back("CONTENT");
  float damage_sum = 0.0f;
  for (float d : run.damage) damage_sum += d;
  // The average damage fraction per delivered frame. Overlapping rects can push it past 100%.
  const float mean_damage = run.damage.empty() ? 0.0f : damage_sum / static_cast<float>(run.damage.size());
  out.push_back(row("mean damage", fixed(mean_damage * 100.0f, 1) + "% of the screen"));
  out.push_back(row("idle polls", std::to_string(counts.idle)));
  out.push_back(row("cursor-only updates", std::to_string(run.cursor_updates)));
  // Shows whichever is larger, the pipeline's count or the notes seen in the loop, so a recovery
  // that only one of them counted still shows.
  out.push_back(row("recoveries", std::to_string(std::max(counts.recoveries, run.recovery_notes))));
  const double megabytes = static_cast<double>(run.pixel_bytes) / 1e6;
  // Rates use the requested seconds, not the measured time, even when capture stopped early.
  out.push_back(row("raw pixel volume", fmt::format("{} MB over {}s, {} MB/s uncompressed", fixed(megabytes, 1),
                                                    fixed(seconds_d, 0), fixed(per_second_d(megabytes), 1))));

  // Shown only when the pipeline polled but never captured a frame.
  if (counts.idle > 0 && counts.captured == 0) {
    out.emplace_back();
    out.emplace_back("  The screen never changed during the probe, which is the zero-bit path");
    out.emplace_back("  working as intended. Move a window and run it again to see frames.");
  }
  return out;
}

}  // namespace tavrik
