#pragma once
// The capture pipeline runs one capturer on its own thread ("tavrik-capture") and hands the newest
// picture to one consumer. On the way it paces pictures to the consumer's frame rate, carries the
// damage of every picture it drops into the next one it delivers, simplifies damage that piled up,
// and recovers by itself from a display that went away or a desktop that changed.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavrik-base/alternatives.hpp"
#include "tavrik-pal/capture.hpp"
#include "tavrik-pal/cursor.hpp"
#include "tavrik-pal/damage.hpp"
#include "tavrik-pal/error.hpp"
#include "tavrik-pal/frame.hpp"

namespace tavrik_pal::pipeline {

// The counters at one moment.
struct CaptureCounts {
  std::uint64_t captured = 0;
  std::uint64_t delivered = 0;
  std::uint64_t dropped = 0;
  std::uint64_t idle = 0;
  std::uint64_t cursor = 0;
  std::uint64_t recoveries = 0;

  // In order, with the labels the probe prints.
  std::array<std::pair<std::string_view, std::uint64_t>, 6> labelled() const {
    return {{{"frames captured", captured},
             {"frames delivered", delivered},
             {"frames dropped", dropped},
             {"idle polls", idle},
             {"cursor-only updates", cursor},
             {"recoveries", recoveries}}};
  }
  friend bool operator==(const CaptureCounts&, const CaptureCounts&) = default;
};

// Shared by the capture thread, the mailbox and the owner; read without a lock.
struct CaptureStats {
  std::atomic<std::uint64_t> captured{0};    // pictures received from the capturer
  std::atomic<std::uint64_t> delivered{0};   // pictures handed to the consumer
  std::atomic<std::uint64_t> dropped{0};     // dropped for pacing or replaced before being taken
  std::atomic<std::uint64_t> idle{0};        // Idle events
  std::atomic<std::uint64_t> cursor{0};      // Cursor events
  std::atomic<std::uint64_t> recoveries{0};  // recoveries begun

  CaptureCounts load() const {
    return {captured.load(), delivered.load(), dropped.load(), idle.load(), cursor.load(), recoveries.load()};
  }
};

// What the consumer gets.
struct PipelineEvent : tavrik_base::Alternatives<PipelineEvent> {
  // The newest picture; its damage covers every picture it replaced.
  struct Frame {
    frame::Frame frame;
  };
  // The newest pointer state.
  struct Cursor {
    capture::CursorState state;
  };
  // What the capture thread recovered from.
  struct Recovered {
    std::string text;
  };
  // Capture ended: no text when it ended cleanly, else the text of the error that ended it.
  struct Stopped {
    std::optional<std::string> error;
  };
  // Nothing arrived within the wait.
  struct Nothing {};

  using Value = std::variant<Frame, Cursor, Recovered, Stopped, Nothing>;
  static_assert(std::variant_size_v<Value> == 5);
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, PipelineEvent> && std::is_constructible_v<Value, Kind &&>)
  PipelineEvent(Kind&& kind) : value(std::forward<Kind>(kind)) {}

};

// Where the capture thread leaves its results for the consumer: the newest picture, the newest
// pointer state, one recovery note and how capture ended, behind one mutex and one condition
// variable.
class Mailbox {
 public:
  explicit Mailbox(std::shared_ptr<CaptureStats> stats) : stats_(std::move(stats)) {}

  // Replaces a picture not yet taken; the new picture's damage absorbs the old one's, unsimplified,
  // and the old one waits to be recycled.
  void put_frame(frame::Frame picture);
  void put_cursor(capture::CursorState state);
  // Replaces a note not yet taken.
  void put_recovered(std::string note);
  // Capture ended, cleanly or with an error text; wakes every waiting consumer.
  void finish(std::optional<std::string> error);

  // Waits at most once, for at most `wait`, when there is nothing to take; then gives a picture,
  // else a pointer state, else a note, else Stopped once capture ended (on every later call too),
  // else Nothing.
  PipelineEvent next_event(std::chrono::steady_clock::duration wait);

  // Pictures the consumer is done with, on their way back to the capturer; a few are kept, the
  // rest dropped.
  void give_back(frame::Frame used);
  std::vector<frame::Frame> take_returned();

 private:
  static constexpr std::size_t kMostReturned = 3;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<frame::Frame> frame_;
  std::optional<capture::CursorState> cursor_;
  std::optional<std::string> note_;
  bool ended_ = false;
  std::optional<std::string> end_error_;
  std::vector<frame::Frame> returned_;
  std::shared_ptr<CaptureStats> stats_;
};

// Where the capture thread reads the time it paces by: the steady clock, unless a test drives it.
using PacingClock = std::function<std::chrono::steady_clock::time_point()>;

// The consumer's handle. Dropping it stops the capture thread and waits for it to end.
class CapturePipeline {
 public:
  // On the caller's thread: select, configure and start the capturer (the first error is returned
  // as it is and the capturer dropped), then start the capture thread, which owns the capturer from
  // then on. An empty `clock` is the steady clock.
  static std::expected<CapturePipeline, PalError> start(std::unique_ptr<capture::DisplayCapturer> capturer,
                                                        capture::TargetId target, capture::CaptureConfig config,
                                                        PacingClock clock = {});

  CapturePipeline(CapturePipeline&&) noexcept = default;
  CapturePipeline& operator=(CapturePipeline&& other) noexcept;
  ~CapturePipeline();

  PipelineEvent next_event(std::chrono::steady_clock::duration wait);
  // Hands a delivered picture back once the consumer is done with it (pixels unchanged), so that
  // the capturer can paint a later picture into its memory. Dropping it instead is always allowed.
  void recycle(frame::Frame used);
  const CaptureStats& stats() const;
  const std::shared_ptr<Mailbox>& mailbox() const;

  struct Shared;

 private:
  CapturePipeline(std::shared_ptr<Shared> shared, std::thread thread);
  void stop_and_join();

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The pacing interval: 1 ÷ max(max_fps, 1) seconds, in single precision.
std::chrono::steady_clock::duration pacing_interval(std::uint32_t max_fps);

// Adds the damage of pictures dropped for pacing to a delivered picture's own and simplifies the
// result; `pending` is emptied. With nothing pending the picture's damage stays exactly as it was.
void absorb_pending(frame::DamageSet& damage, frame::DamageSet& pending, std::uint32_t width, std::uint32_t height);

// Merges the cheapest pairs (by the area a union adds) until at most `limit` rectangles remain.
void merge_down(std::vector<frame::Rect>& rects, std::size_t limit);

}  // namespace tavrik_pal::pipeline
