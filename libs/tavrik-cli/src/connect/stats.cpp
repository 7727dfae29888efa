/*
 * Collects the figures of a watched session and turns them into the closing report. FrameFigures
 * keeps a bounded, evenly sampled set of values, and ConnectStats counts each picture in `count`
 * and decodes it in `paint`. Painter splits those two calls across threads: `start` counts on the
 * caller's thread and passes the frame through the shared `next` slot to a worker, which paints it
 * outside the lock and leaves the outcome in `painted`. `wait_until` reads that outcome once the
 * worker is idle. `start` first settles the previous picture, so at most one is ever in flight.
 */
#include "stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "format.hpp"
#include "tavrik-base/thread.hpp"

namespace tavrik::connect {

// Guarded by `mutex`. `next` holds the frame handed over but not yet taken, `painting` is true
// while the worker decodes outside the lock, and `painted` holds the last outcome until a wait
// reads it.
struct Painter::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<tavrik_session::view::ReceivedFrame> next;
  bool painting = false;
  bool ending = false;
  std::optional<Painted> painted;
  ConnectStats stats;
};

namespace {

std::string row(std::string_view label, std::string_view value) {
  return format::labelled(label, value, format::kReportColumn);
}

struct Spread {
  std::uint64_t median = 0;
  std::uint64_t p95 = 0;
};

Spread spread_of(const FrameFigures& figures) {
  const auto values = figures.sorted();
  return {format::quantile(values, 0.5f), format::quantile(values, 0.95f)};
}

// splitmix64: a small generator whose every output is as good as the next.
std::uint64_t next_random(std::uint64_t& state) {
  // Stepping the state before mixing means that state 0 still gives output.
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void paint_pictures(const std::shared_ptr<Painter::Shared>& shared) {
  auto& s = *shared;
  std::unique_lock lock(s.mutex);
  for (;;) {
    // Because `next` is checked before `ending`, a frame handed over before the destructor runs is
    // still painted.
    s.changed.wait(lock, [&] { return s.next || s.ending; });
    if (!s.next) return;  // ending, with nothing left to paint
    auto frame = std::move(*s.next);
    s.next.reset();
    s.painting = true;
    // Released during decoding so the owner can keep checking its clock. `paint` touches only the
    // decoder and decode figures, which the owner leaves alone meanwhile.
    lock.unlock();
    auto refused = s.stats.paint(frame.data);
    lock.lock();
    s.painting = false;
    s.painted = Painter::Painted{std::move(refused)};
    // Wakes any waiter in `wait_until`, whose idle test now holds.
    s.changed.notify_all();
  }
}

}  // namespace

void FrameFigures::add(std::uint64_t value) {
  ++count_;
  largest_ = std::max(largest_, value);
  total_ += value;
  // The first `kept` values are held in arrival order, so sorted() is exact up to then.
  if (held_.size() < kept) {
    held_.push_back(value);
    return;
  }
  // The n-th value is held with the chance kept / n, in the place of one chosen evenly.
  const std::uint64_t slot = next_random(state_) % count_;
  if (slot < kept) held_[static_cast<std::size_t>(slot)] = value;
}

std::vector<std::uint64_t> FrameFigures::sorted() const {
  std::vector<std::uint64_t> values = held_;
  std::sort(values.begin(), values.end());
  return values;
}

std::optional<std::string> ConnectStats::arrived(const tavrik_session::view::ReceivedFrame& frame) {
  count(frame);
  return paint(frame.data);
}

void ConnectStats::count(const tavrik_session::view::ReceivedFrame& frame) {
  // The first frame only sets the baseline. From 5 to 9 adds 3 for 6, 7 and 8, while a repeated or
  // lower number adds nothing and becomes the new baseline.
  if (last_sequence && frame.sequence > *last_sequence + 1) sequence_gaps += frame.sequence - *last_sequence - 1;
  last_sequence = frame.sequence;
  frame_sizes.add(frame.data.size());
  capture_ages.add(frame.capture_age_micros);
  if (frame.self_contained) ++self_contained;
}

std::optional<std::string> ConnectStats::paint(std::span<const std::uint8_t> codec_bytes) {
  auto decoded = decoder.decode(codec_bytes);
  if (!decoded) {
    ++decode_failures;
    // A failed decode adds no decode time, so decode_times counts only decoded frames.
    return decoded.error().text();
  }
  decode_times.add(decoded->decode_micros);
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
      // Every capture takes a number: a gap is mostly the host's pacing at work, not a loss.
      row("sequence gaps", fmt::format("{} (numbers with no picture: captures the host held back, unchanged or "
                                       "shed, and cursor updates, which take numbers too)",
                                       stats.sequence_gaps)),
      row("cursor updates", std::to_string(stats.cursor_updates)),
      row("decode failures", std::to_string(stats.decode_failures)),
      row("unknown frames", std::to_string(link.unknown_frames)),
      "",
      "SURFACE",
  };
  const auto& decoder = stats.decoder;
  // A width of 0 leaves the size row out.
  if (decoder.width() != 0) lines.push_back(row("size", fmt::format("{}x{}", decoder.width(), decoder.height())));
  lines.push_back(row("complete", decoder.complete() ? "yes, a self-contained frame has been applied"
                                                     : "no, no self-contained frame arrived"));
  lines.emplace_back();

  lines.emplace_back("THROUGHPUT");
  lines.push_back(row("received", fmt::format("{} KB in {} s", link.bytes_received / 1024, ran)));
  // For example, 125000 bytes over 2 seconds gives 125000 × 8 / 2 / 1000 = 500 kbit/s.
  const float kbits = static_cast<float>(link.bytes_received) * 8.0f / seconds / 1000.0f;
  lines.push_back(row("bandwidth", format::fixed(kbits, 0) + " kbit/s"));
  if (!stats.frame_sizes.empty()) {
    const Spread sizes = spread_of(stats.frame_sizes);
    lines.push_back(row("frame size", fmt::format("{} median, {} largest, {} KB total", sizes.median,
                                                  stats.frame_sizes.largest(), stats.frame_sizes.total() / 1024)));
  }
  const float rate = static_cast<float>(stats.frames_decoded) / seconds;
  lines.push_back(row("frames per second", format::fixed(rate, 1)));
  lines.emplace_back();

  lines.emplace_back("LATENCY");
  // Ends the report early when nothing decoded, even if capture ages were recorded.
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
    // Adds only half the round trip, for the one-way path. For example, a 2000 µs decode, a 5000
    // µs capture and a 10000 µs round trip give about 12000 µs.
    const std::uint64_t estimate = decode.median + capture.median + link.rtt_micros / 2;
    lines.push_back(row("end to end", fmt::format("about {}   (ESTIMATE: assumes the path is symmetric)",
                                                  format::micros(estimate))));
  }
  return lines;
}

Painter::Painter() : shared_(std::make_shared<Shared>()) {}

Painter::~Painter() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->ending = true;
  }
  shared_->changed.notify_all();
  // The worker holds its own copy of `shared_`, so Shared outlives whichever side ends last.
  if (thread_.joinable()) thread_.join();
}

ConnectStats& Painter::stats() { return shared_->stats; }
const ConnectStats& Painter::stats() const { return shared_->stats; }

void Painter::start(tavrik_session::view::ReceivedFrame frame) {
  (void)settle();
  shared_->stats.count(frame);
  // The thread starts lazily on the first picture. If the system refuses it, `no_thread_` is set
  // and no second attempt is made.
  if (!thread_.joinable() && !no_thread_) {
    auto started = tavrik_base::spawn_named("tavrik-paint", [shared = shared_] { paint_pictures(shared); });
    if (started) {
      thread_ = std::move(*started);
    } else {
      no_thread_ = true;
    }
  }
  if (no_thread_) {
    auto refused = shared_->stats.paint(frame.data);
    std::lock_guard lock(shared_->mutex);
    // The outcome is stored under the lock in the same slot the worker uses, so `wait_until`
    // reports both paths alike.
    shared_->painted = Painted{std::move(refused)};
    return;
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->next = std::move(frame);
  }
  shared_->changed.notify_all();
}

std::optional<Painter::Painted> Painter::wait_until(Clock::time_point until) {
  auto& s = *shared_;
  std::unique_lock lock(s.mutex);
  const auto idle = [&] { return !s.next && !s.painting; };
  // The largest time point means no deadline, so a plain wait is used.
  if (until == Clock::time_point::max()) {
    s.changed.wait(lock, idle);
  } else if (!s.changed.wait_until(lock, until, idle)) {
    return std::nullopt;
  }
  // Exchanging clears `painted`, so an outcome is told once. With none stored, an empty Painted is
  // returned rather than nothing.
  return std::exchange(s.painted, std::nullopt).value_or(Painted{});
}

}  // namespace tavrik::connect
