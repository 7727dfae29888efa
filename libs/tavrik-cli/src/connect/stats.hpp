#pragma once
// What `tavrik connect` measures while it watches: every picture is decoded and counted, and at
// the end a report in four sections says what the path achieved.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrik-codec/decoder.hpp"
#include "tavrik-session/view/client.hpp"
#include "tavrik-session/view/events.hpp"

namespace tavrik::connect {

using tavrik_session::view::LinkCounters;

struct ConnectStats {
  tavrik_codec::decode::ScreenDecoder decoder;
  std::uint64_t frames_decoded = 0;
  std::uint64_t self_contained = 0;
  std::uint64_t sequence_gaps = 0;
  std::optional<std::uint64_t> last_sequence;
  std::uint64_t cursor_updates = 0;
  std::uint64_t decode_failures = 0;
  std::vector<std::uint64_t> frame_sizes;
  std::vector<std::uint64_t> capture_ages;
  std::vector<std::uint64_t> decode_times;

  // Counts one arriving picture and paints it. Gives the decoder's refusal, if it refused.
  std::optional<std::string> arrived(const tavrik_session::view::ReceivedFrame& frame);
};

// The SESSION, SURFACE, THROUGHPUT and LATENCY sections, each followed by an empty line.
// `seconds` is the run's length, at least 0.001.
std::vector<std::string> report_lines(const ConnectStats& stats, float seconds, const LinkCounters& link);

}  // namespace tavrik::connect
