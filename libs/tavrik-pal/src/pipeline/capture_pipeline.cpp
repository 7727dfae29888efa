#include <chrono>
#include <exception>
#include <string>

#include <tavrik-base/thread.hpp>

#include "tavrik-pal/pipeline.hpp"

namespace tavrik_pal::pipeline {

using namespace std::chrono_literals;
using capture::CaptureEvent;
using Clock = std::chrono::steady_clock;

// What the owner and the capture thread share: the mailbox, the counters and the running flag,
// with a condition variable so that a pause ends as soon as the owner clears the flag.
struct CapturePipeline::Shared {
  std::shared_ptr<CaptureStats> stats = std::make_shared<CaptureStats>();
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>(stats);
  std::atomic<bool> running{true};
  std::mutex pause_mutex;
  std::condition_variable pause_wake;

  void stop() {
    {
      std::lock_guard lock(pause_mutex);
      running.store(false);
    }
    pause_wake.notify_all();
  }

  // Sleeps for `pause` unless the owner stops the pipeline first.
  void pause(Clock::duration pause) {
    std::unique_lock lock(pause_mutex);
    pause_wake.wait_for(lock, pause, [&] { return !running.load(); });
  }
};

namespace {

constexpr auto kNextFrameWait = 100ms;
constexpr auto kRetryPause = 150ms;

// Everything the capture thread owns.
struct CaptureThread {
  std::shared_ptr<CapturePipeline::Shared> shared;
  std::unique_ptr<capture::DisplayCapturer> capturer;
  capture::TargetId target;
  capture::CaptureConfig config;
  PacingClock clock;

  Clock::duration interval{};
  Clock::time_point last_delivery{};
  frame::DamageSet pending;

  void run() {
    interval = pacing_interval(config.max_fps);
    last_delivery = clock() - interval;  // so the first picture is never too early

    std::optional<PalError> failure;
    try {
      while (shared->running.load()) {
        if (auto ended = round(); !ended) {
          failure = std::move(ended.error());
          break;
        }
      }
    } catch (const std::exception& e) {  // a capturer that throws must still end capture visibly
      failure = PalError::Backend{"pipeline", std::string("the capture thread failed: ") + e.what()};
    } catch (...) {
      failure = PalError::Backend{"pipeline", "the capture thread failed"};
    }
    try {
      (void)capturer->stop();
    } catch (...) {
    }
    shared->mailbox->finish(failure ? std::optional<std::string>(failure->text()) : std::nullopt);
    capturer.reset();
  }

  // One call of next_frame and what follows from it; an error ends capture.
  std::expected<void, PalError> round() {
    for (frame::Frame& used : shared->mailbox->take_returned()) capturer->recycle(std::move(used));
    auto event = capturer->next_frame(kNextFrameWait);
    if (!event) return handle_error(std::move(event.error()));

    CaptureStats& stats = *shared->stats;
    if (auto* picture = event->as<CaptureEvent::Frame>()) {
      deliver(std::move(picture->frame));
    } else if (event->is<CaptureEvent::Idle>()) {
      stats.idle.fetch_add(1);
    } else if (auto* cursor = event->as<CaptureEvent::Cursor>()) {
      stats.cursor.fetch_add(1);
      shared->mailbox->put_cursor(std::move(cursor->state));
    } else {  // Changed or Invalidated: everything must be sent again
      return capturer->request_full_frame();
    }
    return {};
  }

  void deliver(frame::Frame picture) {
    CaptureStats& stats = *shared->stats;
    stats.captured.fetch_add(1);
    const Clock::time_point now = clock();
    const Clock::duration since = now > last_delivery ? now - last_delivery : Clock::duration::zero();
    if (since < interval && !picture.damage.whole) {
      pending.rects.insert(pending.rects.end(), picture.damage.rects.begin(), picture.damage.rects.end());
      stats.dropped.fetch_add(1);
      capturer->recycle(std::move(picture));
      // Asking again before the interval is over would only give more pictures to drop: a capturer
      // that answers at once would keep this thread busy for nothing.
      shared->pause(interval - since);
      return;
    }
    absorb_pending(picture.damage, pending, picture.area.width, picture.area.height);
    last_delivery = now;
    shared->mailbox->put_frame(std::move(picture));
  }

  std::expected<void, PalError> handle_error(PalError error) {
    CaptureStats& stats = *shared->stats;
    if (error.is<PalError::Timeout>() || error.is<PalError::Preempted>() || error.is<PalError::Busy>()) {
      shared->pause(kRetryPause);
      return {};
    }
    if (error.is<PalError::TargetLost>()) {
      stats.recoveries.fetch_add(1);
      shared->pause(kRetryPause);
      return reselect();
    }
    if (error.is<PalError::ModeChanged>() || error.is<PalError::DesktopSwitched>() || error.is<PalError::DeviceLost>()) {
      stats.recoveries.fetch_add(1);
      shared->pause(kRetryPause);
      return rebuild();
    }
    return std::unexpected(std::move(error));
  }

  // The display went away: take it again if it came back, else the primary one, else the first.
  std::expected<void, PalError> reselect() {
    (void)capturer->stop();
    auto displays = capturer->enumerate();
    if (!displays) return std::unexpected(std::move(displays.error()));
    const capture::CaptureTarget* chosen = nullptr;
    for (const auto& d : *displays) {
      if (d.id == target) {
        chosen = &d;
        break;
      }
    }
    for (const auto& d : *displays) {
      if (chosen) break;
      if (d.primary) chosen = &d;
    }
    if (!chosen && !displays->empty()) chosen = &displays->front();
    if (!chosen) return std::unexpected(PalError::TargetLost{});

    if (auto r = capturer->select(chosen->id); !r) return r;
    if (auto r = restart(); !r) return r;
    shared->mailbox->put_recovered("capture target reselected after it disappeared");
    return {};
  }

  // The desktop changed under the capture session: build it again on the same display.
  std::expected<void, PalError> rebuild() {
    (void)capturer->stop();
    if (auto r = restart(); !r) return r;
    shared->mailbox->put_recovered("capture session rebuilt after a desktop change");
    return {};
  }

  std::expected<void, PalError> restart() {
    if (auto r = capturer->configure(config); !r) return r;
    if (auto r = capturer->start(); !r) return r;
    return capturer->request_full_frame();
  }
};

}  // namespace

std::expected<CapturePipeline, PalError> CapturePipeline::start(std::unique_ptr<capture::DisplayCapturer> capturer,
                                                                capture::TargetId target,
                                                                capture::CaptureConfig config, PacingClock clock) {
  if (auto r = capturer->select(target); !r) return std::unexpected(std::move(r.error()));
  if (auto r = capturer->configure(config); !r) return std::unexpected(std::move(r.error()));
  if (auto r = capturer->start(); !r) return std::unexpected(std::move(r.error()));

  auto shared = std::make_shared<Shared>();
  // std::function wants a copyable body, so the thread's state travels in a shared_ptr; the
  // capturer inside it is dropped when the thread ends, or here when the thread cannot start.
  auto state = std::make_shared<CaptureThread>();
  state->shared = shared;
  state->capturer = std::move(capturer);
  state->target = std::move(target);
  state->config = std::move(config);
  state->clock = clock ? std::move(clock) : PacingClock([] { return Clock::now(); });
  auto thread = tavrik_base::spawn_named("tavrik-capture", [state] { state->run(); });
  if (!thread) {
    return std::unexpected(PalError::Backend{"pipeline", "cannot spawn capture thread: " + thread.error().text()});
  }
  return CapturePipeline(std::move(shared), std::move(*thread));
}

CapturePipeline::CapturePipeline(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

CapturePipeline& CapturePipeline::operator=(CapturePipeline&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CapturePipeline::~CapturePipeline() { stop_and_join(); }

void CapturePipeline::stop_and_join() {
  if (shared_) shared_->stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

PipelineEvent CapturePipeline::next_event(std::chrono::steady_clock::duration wait) {
  return shared_->mailbox->next_event(wait);
}

void CapturePipeline::recycle(frame::Frame used) { shared_->mailbox->give_back(std::move(used)); }

const CaptureStats& CapturePipeline::stats() const { return *shared_->stats; }

const std::shared_ptr<Mailbox>& CapturePipeline::mailbox() const { return shared_->mailbox; }

}  // namespace tavrik_pal::pipeline
