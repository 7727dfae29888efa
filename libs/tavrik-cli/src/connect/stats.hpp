#pragma once
// What `tavrik connect` measures while it watches: every picture is decoded and counted, and at
// the end a report in four sections says what the path achieved.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tavrik-codec/decoder.hpp"
#include "tavrik-session/view/client.hpp"
#include "tavrik-session/view/events.hpp"

namespace tavrik::connect {

using tavrik_session::view::LinkCounters;

// One figure of every picture (its size, its age, its decode time), in memory that does not grow
// with the run: every value up to `kept`, then an even sample of all of them, each new value
// taking the place of a held one with the chance that keeps the sample even (reservoir sampling).
// The choice is made by a generator with a fixed start, so one run's report does not depend on
// luck. Medians and p95 of runs up to `kept` pictures are exact; the largest and the total always
// are.
class FrameFigures {
 public:
  static constexpr std::size_t kept = 4096;

  FrameFigures() = default;
  FrameFigures(std::initializer_list<std::uint64_t> values) {
    for (auto v : values) add(v);
  }

  void add(std::uint64_t value);

  bool empty() const { return count_ == 0; }
  // Values added.
  std::uint64_t count() const { return count_; }
  // Values held.
  std::size_t size() const { return held_.size(); }
  std::uint64_t largest() const { return largest_; }
  std::uint64_t total() const { return total_; }
  // The held values in ascending order.
  std::vector<std::uint64_t> sorted() const;

 private:
  std::vector<std::uint64_t> held_;
  std::uint64_t count_ = 0;
  std::uint64_t largest_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t state_ = 0x853C49E6748FEA9Bull;  // the generator's fixed start
};

struct ConnectStats {
  tavrik_codec::decode::ScreenDecoder decoder;
  std::uint64_t frames_decoded = 0;
  std::uint64_t self_contained = 0;
  std::uint64_t sequence_gaps = 0;
  std::optional<std::uint64_t> last_sequence;
  std::uint64_t cursor_updates = 0;
  std::uint64_t decode_failures = 0;
  FrameFigures frame_sizes;
  FrameFigures capture_ages;
  FrameFigures decode_times;

  // Counts one arriving picture and paints it. Gives the decoder's refusal, if it refused.
  std::optional<std::string> arrived(const tavrik_session::view::ReceivedFrame& frame);
};

// The SESSION, SURFACE, THROUGHPUT and LATENCY sections, each followed by an empty line.
// `seconds` is the run's length, at least 0.001.
std::vector<std::string> report_lines(const ConnectStats& stats, float seconds, const LinkCounters& link);

}  // namespace tavrik::connect
