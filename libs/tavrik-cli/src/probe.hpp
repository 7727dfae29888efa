#pragma once
// `tavrik probe`: the capture path measured end to end, and the pieces of it that stand alone.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavrik-base/os_error.hpp"
#include "commands.hpp"

namespace tavrik {

struct ProbeOptions {
  std::uint64_t seconds = 5;
  std::uint32_t fps = 60;
  std::optional<std::string> display;  // none: the primary display
  std::optional<std::string> save;     // none: no bitmap
  bool codec = true;                   // encode, decode and compare every frame
  bool verify = true;                  // the byte-for-byte comparison (never without codec)

  friend bool operator==(const ProbeOptions&, const ProbeOptions&) = default;
};

std::expected<ProbeOptions, CommandError> parse_probe_options(Words words);

// When a probe of `seconds` started at `start` ends: the start plus the whole seconds, or the end of
// time when that cannot be represented on the monotonic clock.
std::chrono::steady_clock::time_point probe_deadline(std::chrono::steady_clock::time_point start,
                                                     std::uint64_t seconds);

// What one probe collected while it captured.
struct ProbeRun {
  std::vector<std::uint64_t> latencies;     // µs from capture to receipt, one per delivered frame
  std::vector<float> damage;                // share of the screen damaged, one per delivered frame
  std::vector<std::uint64_t> encode_times;  // µs, one per successful encode
  std::vector<std::uint64_t> decode_times;  // µs, one per successful decode
  std::vector<std::string> failures;        // "encode: …" / "decode: …"
  std::uint64_t mismatches = 0;             // frames whose decoded picture differed
  std::uint64_t cursor_updates = 0;         // pointer-only events received
  std::uint64_t recovery_notes = 0;         // recovery notes received
  std::uint64_t raw_bytes = 0;              // raw tile bytes of the successful encodes
  std::uint64_t wire_bytes = 0;             // codec frame bytes of the successful encodes
  std::uint64_t pixel_bytes = 0;            // bytes of the delivered frames held in memory
};

// The capture pipeline's counters as the report shows them.
struct ProbeCounts {
  std::uint64_t captured = 0;
  std::uint64_t delivered = 0;
  std::uint64_t dropped = 0;
  std::uint64_t idle = 0;
  std::uint64_t recoveries = 0;
};

// The encoder's running totals.
struct ProbeTiles {
  std::uint64_t tiles = 0;
  std::uint64_t solid = 0;
  std::uint64_t palette16 = 0;
  std::uint64_t palette256 = 0;
  std::uint64_t raw = 0;
  std::uint64_t raw_bytes = 0;
  std::uint64_t wire_bytes = 0;
};

// The report's lines, from the empty line before THROUGHPUT to the idle note. Rates are per
// requested second; with `--seconds 0` they are 0 rather than a division by zero.
std::vector<std::string> probe_report(const ProbeOptions& options, const ProbeRun& run, const ProbeCounts& counts,
                                      const ProbeTiles& tiles);

// Whether the decoded surface (rows of width × 4 bytes, no gaps) holds the same pixels as the
// captured frame (rows `stride` bytes apart). A surface or frame too short for a row differs;
// zero rows always match.
bool surfaces_match(std::span<const std::uint8_t> surface, std::span<const std::uint8_t> frame,
                    std::uint64_t stride, std::uint32_t width, std::uint32_t height);

// Writes a 32-bit top-down bitmap with a 54-byte header: each pixel's first three bytes as they
// are, then 0xFF. The caller guarantees `height` rows `stride` bytes apart of at least width × 4
// bytes each. The file is saved whole or not at all (`bitmap::write_file`).
std::expected<void, tavrik_base::OsError> write_bmp(const std::string& path, std::span<const std::uint8_t> pixels,
                                                    std::uint64_t stride, std::uint32_t width, std::uint32_t height);

}  // namespace tavrik
