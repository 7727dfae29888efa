#pragma once
// What `tavrik connect` measures while it watches: every picture is decoded and counted, and at
// the end a report in four sections says what the path achieved.

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <memory>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <thread>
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
  // The two halves of `arrived`. `paint` touches only the decoder and the decode figures, so
  // that another thread may paint while this one counts what else arrives.
  void count(const tavrik_session::view::ReceivedFrame& frame);
  std::optional<std::string> paint(std::span<const std::uint8_t> codec_bytes);
};

// Paints the pictures of a session into the console's statistics on a thread of its own
// ("tavrik-paint"), one at a time, so that the console goes on looking at its clock and for a
// stop while a large picture is decoded slowly: the watch ends when it should, and the picture
// under way still counts once it is painted.
class Painter {
 public:
  using Clock = std::chrono::steady_clock;

  // How one picture went: the decoder's refusal, if it refused it.
  struct Painted {
    std::optional<std::string> refused;
  };

  Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  // Lets the picture under way finish, then ends the thread.
  ~Painter();

  // What the pictures added up to. While a picture is under way (from `start` until a wait finds
  // it painted) its decoder and decode figures are the painting thread's; the rest is the caller's.
  ConnectStats& stats();
  const ConnectStats& stats() const;

  // Counts `frame`, and starts painting it once the picture before it is painted. Where no thread
  // can be started, it is painted here and now.
  void start(tavrik_session::view::ReceivedFrame frame);
  // Waits until the picture started last is painted, at most until `until`: how it went (told
  // once; later, and with nothing started, an empty outcome), or nothing while it is still under
  // way.
  std::optional<Painted> wait_until(Clock::time_point until);
  // Waits for the picture under way however long it takes; how it went, when that was not told yet.
  std::optional<Painted> settle() { return wait_until(Clock::time_point::max()); }

  // What the painting thread shares with its owner (defined with the implementation).
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  bool no_thread_ = false;  // the system refused it once: every picture is painted in place
  std::thread thread_;
};

// The SESSION, SURFACE, THROUGHPUT and LATENCY sections, each followed by an empty line.
// `seconds` is the run's length, at least 0.001.
std::vector<std::string> report_lines(const ConnectStats& stats, float seconds, const LinkCounters& link);

}  // namespace tavrik::connect
