#include "stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "format.hpp"

namespace tavrik::connect {
namespace {

std::string row(std::string_view label, std::string_view value) {
  return format::labelled(label, value, format::kReportColumn);
}

struct Spread {
  std::uint64_t median = 0;
  std::uint64_t p95 = 0;
};

Spread spread_of(std::vector<std::uint64_t> values) {
  std::sort(values.begin(), values.end());
  return {format::quantile(values, 0.5f), format::quantile(values, 0.95f)};
}

}  // namespace

std::optional<std::string> ConnectStats::arrived(const tavrik_session::view::ReceivedFrame& frame) {
  if (last_sequence && frame.sequence > *last_sequence + 1) sequence_gaps += frame.sequence - *last_sequence - 1;
  last_sequence = frame.sequence;
  frame_sizes.push_back(frame.data.size());
  capture_ages.push_back(frame.capture_age_micros);
  if (frame.self_contained) ++self_contained;
  auto decoded = decoder.decode(frame.data);
  if (!decoded) {
    ++decode_failures;
    return decoded.error().text();
  }
  decode_times.push_back(decoded->decode_micros);
  ++frames_decoded;
  return std::nullopt;
}

std::vector<std::string> report_lines(const ConnectStats& stats, float seconds, const LinkCounters& link) {
  const std::string ran = format::fixed(seconds, 1);
  std::vector<std::string> lines{
      "SESSION",
      row("ran for", ran + " s"),
      row("frames decoded", std::to_string(stats.frames_decoded)),
      row("self-contained", std::to_string(stats.self_contained)),
      row("sequence gaps", fmt::format("{} (frames the host dropped before sending)", stats.sequence_gaps)),
      row("cursor updates", std::to_string(stats.cursor_updates)),
      row("decode failures", std::to_string(stats.decode_failures)),
      row("unknown frames", std::to_string(link.unknown_frames)),
      "",
      "SURFACE",
  };
  const auto& decoder = stats.decoder;
  if (decoder.width() != 0) lines.push_back(row("size", fmt::format("{}x{}", decoder.width(), decoder.height())));
  lines.push_back(row("complete", decoder.complete() ? "yes, a self-contained frame has been applied"
                                                     : "no, no self-contained frame arrived"));
  lines.emplace_back();

  lines.emplace_back("THROUGHPUT");
  lines.push_back(row("received", fmt::format("{} KB in {} s", link.bytes_received / 1024, ran)));
  const float kbits = static_cast<float>(link.bytes_received) * 8.0f / seconds / 1000.0f;
  lines.push_back(row("bandwidth", format::fixed(kbits, 0) + " kbit/s"));
  if (!stats.frame_sizes.empty()) {
    const Spread sizes = spread_of(stats.frame_sizes);
    const auto largest = *std::max_element(stats.frame_sizes.begin(), stats.frame_sizes.end());
    const auto total = std::accumulate(stats.frame_sizes.begin(), stats.frame_sizes.end(), std::uint64_t{0});
    lines.push_back(row("frame size", fmt::format("{} median, {} largest, {} KB total", sizes.median, largest,
                                                  total / 1024)));
  }
  const float rate = static_cast<float>(stats.frames_decoded) / seconds;
  lines.push_back(row("frames per second", format::fixed(rate, 1)));
  lines.emplace_back();

  lines.emplace_back("LATENCY");
  if (stats.decode_times.empty()) {
    lines.push_back("  no frames arrived, so nothing was measured");
    return lines;
  }
  const Spread capture = spread_of(stats.capture_ages);
  const Spread decode = spread_of(stats.decode_times);
  lines.push_back(row("capture to send", fmt::format("{} median, {} p95   (measured by the host)",
                                                     format::micros(capture.median), format::micros(capture.p95))));
  lines.push_back(row("decode", fmt::format("{} median, {} p95   (measured here)", format::micros(decode.median),
                                            format::micros(decode.p95))));
  if (link.rtt_micros == 0) {
    lines.push_back(row("round trip", "not yet measured"));
  } else {
    lines.push_back(row("round trip", format::micros(link.rtt_micros) + "   (measured by the link)"));
    const std::uint64_t estimate = decode.median + capture.median + link.rtt_micros / 2;
    lines.push_back(row("end to end", fmt::format("about {}   (ESTIMATE: assumes the path is symmetric)",
                                                  format::micros(estimate))));
  }
  return lines;
}

}  // namespace tavrik::connect
