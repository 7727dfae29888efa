/*
 * Tests CapturePipeline, which runs a DisplayCapturer on its own thread and hands results to the
 * caller through next_event as PipelineEvent values: Frame, Cursor, Recovered, Stopped or Nothing.
 * Two fake capturers drive it. ScriptedCapturer replays answers and display lists from a Script
 * and logs every call. GatedCapturer wraps NullCapturer and lets one next_frame through per
 * Gate::step. Each fake shares its state with the test thread through a shared_ptr guarded by a
 * mutex, and hands the pipeline a clock that only the test moves, so pacing decisions do not
 * depend on machine speed. The tests cover start failures, exact damage across dropped and
 * replaced pictures, pacing, recovery chosen by error kind, and prompt shutdown when the pipeline
 * is dropped.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>

#include <tavrik-base/thread.hpp>

#include "tavrik-pal/null_backend.hpp"
#include "tavrik-pal/pipeline.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_pal::PalError;
using tavrik_pal::capture::CaptureConfig;
using tavrik_pal::capture::CaptureEvent;
using tavrik_pal::capture::CaptureTarget;
using tavrik_pal::capture::TargetId;
using tavrik_pal::frame::DamageSet;
using tavrik_pal::frame::Rect;
using tavrik_pal::pipeline::CapturePipeline;
using tavrik_pal::pipeline::PipelineEvent;
using Clock = std::chrono::steady_clock;

// ---- a capturer that follows a script ----

struct Answer {
  // The answer next_frame returns: a capture event, or an error that drives the pipeline's
  // recovery.
  std::expected<CaptureEvent, PalError> event;
  Clock::duration advance{};  // how far the pipeline's clock moves before the capturer gives it
};

// State shared by the test thread and the capture thread. Every field is read and written under
// mutex.
struct Script {
  std::mutex mutex;
  // Notified at the start of every next_frame call, including idle and throwing ones. This lets a
  // test wait until the capture thread is really running.
  std::condition_variable called;  // after every next_frame
  bool throw_in_next_frame = false;
  std::deque<Answer> answers;                          // next_frame, in order; then Idle
  // enumerate pops the front list only while more than one remains, so the last list repeats. An
  // empty deque yields an empty list, which the pipeline sees as no display left.
  std::deque<std::vector<CaptureTarget>> displays;     // enumerate, in order; the last one repeats
  // Once set, every later select or request_full_frame call fails with these errors.
  std::optional<PalError> select_error, full_frame_error;
  std::vector<std::string> calls;
  std::string thread_name;
  bool destroyed = false;
  // This is the only time the pipeline sees, and it moves only by the advance of each answered
  // call.
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);  // the pipeline's clock

  // The calls are copied under the lock because the capture thread may still be appending to them.
  std::vector<std::string> calls_made() {
    std::lock_guard lock(mutex);
    return calls;
  }
  void feed(std::initializer_list<Answer> more) {
    std::lock_guard lock(mutex);
    for (const Answer& a : more) answers.push_back(a);
  }
  Clock::time_point clock() {
    std::lock_guard lock(mutex);
    return now;
  }
};

class ScriptedCapturer : public tavrik_pal::capture::DisplayCapturer {
 public:
  explicit ScriptedCapturer(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  // The destructor records that the pipeline released its capturer, including when start fails
  // after the capturer was handed over.
  ~ScriptedCapturer() override {
    std::lock_guard lock(script_->mutex);
    script_->destroyed = true;
  }

  std::string_view backend_name() const override { return "scripted"; }
  tavrik_pal::capture::CaptureCapabilities capabilities() const override { return {}; }
  std::expected<std::vector<CaptureTarget>, PalError> enumerate() override {
    std::lock_guard lock(script_->mutex);
    script_->calls.push_back("enumerate");
    if (script_->displays.empty()) return std::vector<CaptureTarget>{};
    auto list = script_->displays.front();
    if (script_->displays.size() > 1) script_->displays.pop_front();
    return list;
  }
  std::expected<void, PalError> select(const TargetId& id) override {
    std::lock_guard lock(script_->mutex);
    script_->calls.push_back("select " + id.value);
    if (script_->select_error) return std::unexpected(*script_->select_error);
    return {};
  }
  const CaptureTarget* current_target() const override { return nullptr; }
  std::expected<void, PalError> configure(const CaptureConfig&) override { return record("configure"); }
  std::expected<void, PalError> start() override { return record("start"); }
  std::expected<void, PalError> stop() override { return record("stop"); }
  std::expected<void, PalError> request_full_frame() override {
    std::lock_guard lock(script_->mutex);
    script_->calls.push_back("request_full_frame");
    if (script_->full_frame_error) return std::unexpected(*script_->full_frame_error);
    return {};
  }
  // The timeout is ignored. The thread name is recorded on every call, and the throw happens
  // before any answer is consumed. Only answered calls are logged as "next_frame", so idle rounds
  // leave no trace in the calls.
  std::expected<CaptureEvent, PalError> next_frame(Clock::duration) override {
    std::unique_lock lock(script_->mutex);
    script_->thread_name = std::string(tavrik_base::current_thread_name());
    script_->called.notify_all();
    if (script_->throw_in_next_frame) throw std::runtime_error("out of buffers");
    if (script_->answers.empty()) {
      // The lock is released before sleeping so the test can feed answers meanwhile.
      lock.unlock();
      std::this_thread::sleep_for(1ms);  // a capturer with nothing new waits a little
      return CaptureEvent::Idle{};
    }
    Answer answer = std::move(script_->answers.front());
    script_->answers.pop_front();
    script_->calls.push_back("next_frame");
    // The clock moves before the event is returned, so by the time the pipeline handles this
    // picture it already reads the later time.
    script_->now += answer.advance;
    return std::move(answer.event);
  }

 private:
  std::expected<void, PalError> record(std::string call) {
    std::lock_guard lock(script_->mutex);
    script_->calls.push_back(std::move(call));
    return {};
  }
  std::shared_ptr<Script> script_;
};

// The picture has a sequence, damage and a 1000 × 1000 area but no pixel storage, which is enough
// for tests that look only at sequence and damage.
CaptureEvent picture(std::uint64_t sequence, DamageSet damage) {
  tavrik_pal::frame::Frame f;
  f.sequence = sequence;
  f.damage = std::move(damage);
  f.area = Rect{0, 0, 1000, 1000};
  return CaptureEvent::Frame{std::move(f)};
}

// Recovery cases choose among targets by id and by this primary flag.
CaptureTarget display(std::string id, bool primary) {
  return CaptureTarget{TargetId{std::move(id)}, "screen", Rect{0, 0, 100, 100}, 1.0f, primary};
}

// The target is always "screen-1". The clock lambda holds its own reference to the script, so the
// script stays alive for as long as the pipeline can call it.
CapturePipeline start_scripted(const std::shared_ptr<Script>& script, std::uint32_t max_fps = 60) {
  CaptureConfig config;
  config.max_fps = max_fps;
  auto pipeline = CapturePipeline::start(std::make_unique<ScriptedCapturer>(script), TargetId{"screen-1"}, config,
                                         [script] { return script->clock(); });
  EXPECT_TRUE(pipeline);
  return std::move(*pipeline);
}

// Events up to and including the first that is not Nothing, within a generous deadline.
PipelineEvent next_real_event(CapturePipeline& pipeline) {
  // Polls in 100 ms steps, bounded by the real clock, not the scripted one. Nothing comes back
  // only once the 10 s deadline passes.
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    auto event = pipeline.next_event(100ms);
    if (!event.is<PipelineEvent::Nothing>()) return event;
  }
  return PipelineEvent::Nothing{};
}

// ---- start ----

TEST(CapturePipeline, StartGivesTheCapturersOwnErrors) {
  CaptureConfig config;
  // NullCapturer has no target "null:display:9", and its select error is returned unchanged.
  auto unknown = CapturePipeline::start(std::make_unique<tavrik_pal::backend::null::NullCapturer>(),
                                        TargetId{"null:display:9"}, config);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "capture target no longer exists");

  config.max_fps = 0;
  // With a valid target, a max_fps of 0 is refused by the capturer's configure, and its text
  // passes through.
  auto zero = CapturePipeline::start(std::make_unique<tavrik_pal::backend::null::NullCapturer>(),
                                     TargetId{"null:display:0"}, config);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "invalid argument `max_fps`: must be at least 1");
}

TEST(CapturePipeline, AThreadThatCannotStartIsABackendError) {
  auto script = std::make_shared<Script>();
  // Makes the next thread spawn fail. By then select, configure and start have already run, yet no
  // stop follows, and the capturer is still destroyed.
  tavrik_base::testing::fail_next_spawns(1);
  auto pipeline = CapturePipeline::start(std::make_unique<ScriptedCapturer>(script), TargetId{"screen-1"}, {});
  ASSERT_FALSE(pipeline);
  EXPECT_TRUE(pipeline.error().text().starts_with("backend `pipeline` failed: cannot spawn capture thread: "))
      << pipeline.error().text();
  EXPECT_TRUE(script->destroyed);
  EXPECT_EQ(script->calls_made(), (std::vector<std::string>{"select screen-1", "configure", "start"}));
}

// ---- the strongest check: no damage is ever lost ----

// The null capturer, released one next_frame call at a time, with a clock the test moves: which
// pictures are dropped for pacing and which are replaced in the mailbox is decided by the test,
// not by how fast the machine is.
struct Gate {
  // permits counts calls the test has allowed, and served counts calls actually let through. step
  // compares served with these to see its own call handled.
  std::mutex mutex;
  std::condition_variable changed;
  int permits = 0;
  std::uint64_t served = 0;
  bool waiting = false;  // the capture thread is inside next_frame, waiting for a permit
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);

  Clock::time_point clock() {
    std::lock_guard lock(mutex);
    return now;
  }
  // Moves the clock, lets one next_frame call through and waits until the pipeline has dealt with
  // its answer, that is until the thread is back waiting for the next permit.
  bool step(Clock::duration advance) {
    std::unique_lock lock(mutex);
    now += advance;
    ++permits;
    // The target is computed before notifying, so step waits for the call its own permit released.
    const std::uint64_t target = served + 1;
    changed.notify_all();
    // waiting turns true again only when the thread re-enters next_frame, which happens after the
    // pipeline has dealt with the previous answer. This returns false if that takes more than 10
    // s.
    return changed.wait_for(lock, 10s, [&] { return served == target && waiting; });
  }
};

class GatedCapturer : public tavrik_pal::capture::DisplayCapturer {
 public:
  explicit GatedCapturer(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  std::string_view backend_name() const override { return inner_.backend_name(); }
  tavrik_pal::capture::CaptureCapabilities capabilities() const override { return inner_.capabilities(); }
  std::expected<std::vector<CaptureTarget>, PalError> enumerate() override { return inner_.enumerate(); }
  std::expected<void, PalError> select(const TargetId& id) override { return inner_.select(id); }
  const CaptureTarget* current_target() const override { return inner_.current_target(); }
  std::expected<void, PalError> configure(const CaptureConfig& c) override { return inner_.configure(c); }
  std::expected<void, PalError> start() override { return inner_.start(); }
  std::expected<void, PalError> stop() override { return inner_.stop(); }
  std::expected<void, PalError> request_full_frame() override { return inner_.request_full_frame(); }
  void recycle(tavrik_pal::frame::Frame used) override { inner_.recycle(std::move(used)); }
  // Announces that the thread is waiting, then waits up to the pipeline's own timeout. Without a
  // permit it answers Idle, so the pipeline never blocks longer than it asked.
  std::expected<CaptureEvent, PalError> next_frame(Clock::duration timeout) override {
    {
      std::unique_lock lock(gate_->mutex);
      gate_->waiting = true;
      gate_->changed.notify_all();
      const bool permitted = gate_->changed.wait_for(lock, timeout, [&] { return gate_->permits > 0; });
      gate_->waiting = false;
      if (!permitted) return CaptureEvent::Idle{};
      --gate_->permits;
      ++gate_->served;
    }
    // The inner call runs outside the gate lock, so waiting stays false until the next call and
    // step cannot return early.
    return inner_.next_frame(timeout);
  }

 private:
  tavrik_pal::backend::null::NullCapturer inner_;
  std::shared_ptr<Gate> gate_;
};

// Each delivered frame's damaged rectangles are copied from its bytes into a reference built from
// the previous frames. The result must equal the whole new picture, so any damage lost through
// pacing drops or mailbox replacement would show as a mismatch.
TEST(CapturePipeline, DamageOfEveryDeliveredFrameRebuildsItExactly) {
  auto gate = std::make_shared<Gate>();
  auto pipeline = CapturePipeline::start(std::make_unique<GatedCapturer>(gate), TargetId{"null:display:0"},
                                         CaptureConfig{}, [gate] { return gate->clock(); });
  ASSERT_TRUE(pipeline);

  std::vector<std::uint8_t> reference;
  std::uint64_t last_sequence = 0;
  int frames = 0;
  for (int round = 0; round < 10; ++round) {
    // At 60 per second: a picture due, one 1 ms later (dropped for pacing, its damage kept for the
    // next delivery) and one due again, which replaces the first in the mailbox. Every tenth call
    // the null capturer gives a pointer update instead, in the first, second and third place of a
    // round in turn. (Ten rounds suffice: a picture costs a quarter of a second under the thread
    // checker.)
    ASSERT_TRUE(gate->step(50ms));
    ASSERT_TRUE(gate->step(1ms));
    ASSERT_TRUE(gate->step(50ms));
    int frames_this_round = 0;
    // A zero timeout is enough here, because step returned only after the thread was back waiting,
    // so everything this round produced is already in the mailbox.
    for (auto event = pipeline->next_event(0ms); !event.is<PipelineEvent::Nothing>();
         event = pipeline->next_event(0ms)) {
      ASSERT_FALSE(event.is<PipelineEvent::Stopped>());
      auto* delivered = event.as<PipelineEvent::Frame>();
      if (!delivered) continue;  // pointer updates
      const auto& f = delivered->frame;
      const auto& bytes = f.storage.cpu()->bytes;
      const std::uint64_t stride = f.storage.cpu()->stride;
      EXPECT_GT(f.sequence, last_sequence);
      last_sequence = f.sequence;
      // The first delivered frame must be whole so that the reference starts complete.
      if (frames == 0) {
        ASSERT_TRUE(f.damage.whole);
        reference = bytes;
      } else if (f.damage.whole) {
        reference = bytes;
      } else {
        for (const Rect& r : f.damage.rects) {
          // Rectangles are clipped to the frame area. For example, x = -5 with width 20 copies
          // columns 0 to 14. Rows are addressed by stride and pixels as 4 bytes.
          const std::int64_t left = std::max<std::int64_t>(r.x, 0), top = std::max<std::int64_t>(r.y, 0);
          const std::int64_t right = std::min<std::int64_t>(r.right(), f.area.width);
          const std::int64_t bottom = std::min<std::int64_t>(r.bottom(), f.area.height);
          for (std::int64_t y = top; y < bottom; ++y) {
            if (right > left) {
              std::memcpy(reference.data() + y * stride + left * 4, bytes.data() + y * stride + left * 4,
                          (right - left) * 4);
            }
          }
        }
      }
      ASSERT_TRUE(reference == bytes) << "frame " << frames << " (sequence " << f.sequence << ")";
      ++frames;
      ++frames_this_round;
    }
    EXPECT_EQ(frames_this_round, 1) << "round " << round;
  }
  // 30 calls: 3 pointer updates and 27 pictures, of which 10 were delivered.
  const auto counts = pipeline->stats().load();
  EXPECT_EQ(counts.cursor, 3u);
  EXPECT_EQ(counts.captured, 27u);
  EXPECT_EQ(counts.delivered, 10u);
  EXPECT_EQ(counts.dropped, 17u);
}

// ---- pacing ----

TEST(CapturePipeline, PacingDropsEarlyPicturesButKeepsTheirDamage) {
  const Rect a{0, 0, 10, 10}, b{100, 100, 10, 10}, c{200, 200, 10, 10};
  auto script = std::make_shared<Script>();
  // max_fps 2 gives a 500 ms pacing interval, measured on the script's clock.
  auto pipeline = start_scripted(script, 2);  // 500 ms interval
  // A non-frame event becomes {0, {}}, which makes the comparison fail rather than crash.
  auto next_frame = [&]() -> std::pair<std::uint64_t, DamageSet> {
    auto event = next_real_event(pipeline);
    auto* f = event.as<PipelineEvent::Frame>();
    if (f == nullptr) return {0, {}};
    return {f->frame.sequence, f->frame.damage};
  };

  script->feed({{picture(1, DamageSet{{a}, false})},           // delivered: the first is never early
                {picture(2, DamageSet{{b}, false}), 100ms}});  // within the interval: dropped, damage kept
  EXPECT_EQ(next_frame(), std::make_pair(std::uint64_t{1}, DamageSet{{a}, false}));
  // Picture 3 arrives 600 ms after picture 1, past the interval. Its own rectangle c comes first,
  // followed by b, which was kept from the dropped picture 2.
  script->feed({{picture(3, DamageSet{{c}, false}), 500ms}});  // after the interval: delivered with b after c
  EXPECT_EQ(next_frame(), std::make_pair(std::uint64_t{3}, DamageSet{{c, b}, false}));
  script->feed({{picture(4, DamageSet::whole_frame()), 1ms}});  // whole: delivered even within the interval
  EXPECT_EQ(next_frame(), std::make_pair(std::uint64_t{4}, DamageSet::whole_frame()));

  const auto counts = pipeline.stats().load();
  EXPECT_EQ(counts.captured, 4u);
  EXPECT_EQ(counts.dropped, 1u);
  EXPECT_EQ(counts.delivered, 3u);
}

TEST(CapturePipeline, PassesPointerUpdatesAndCountsIdleRounds) {
  auto script = std::make_shared<Script>();
  tavrik_pal::capture::CursorState cursor;
  cursor.position = {12, 34};
  cursor.visible = true;
  // The leading Idle answer is there so that the idle counter is seen to rise before the cursor
  // update arrives.
  script->answers = {{CaptureEvent::Idle{}}, {CaptureEvent::Cursor{cursor}}};
  auto pipeline = start_scripted(script);
  auto event = next_real_event(pipeline);
  ASSERT_TRUE(event.is<PipelineEvent::Cursor>());
  EXPECT_EQ(event.as<PipelineEvent::Cursor>()->state, cursor);
  EXPECT_GE(pipeline.stats().idle.load(), 1u);
  EXPECT_EQ(pipeline.stats().cursor.load(), 1u);
  {
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->thread_name, "tavrik-capture");
  }
}

// ---- recovery ----

TEST(CapturePipeline, RecoversOrStopsByTheKindOfError) {
  // Every case starts the same way: the start sequence, then one next_frame that returns the
  // case's error. calls_after lists what the pipeline does next.
  const std::vector<std::string> started = {"select screen-1", "configure", "start", "next_frame"};
  struct Case {
    const char* what;
    PalError error;
    std::deque<std::vector<CaptureTarget>> displays;
    std::optional<PalError> select_error, full_frame_error;
    std::vector<std::string> calls_after;  // calls after the failing next_frame
    std::string note;                     // empty: capture stops
    std::optional<std::string> stopped;
    std::uint64_t recoveries;
  };
  // TargetLost re-enumerates and takes the same id if listed, otherwise the primary display,
  // otherwise the first one. ModeChanged and DesktopSwitched rebuild without enumerating. A
  // failure during recovery stops capture with that failure's text, yet still counts one recovery.
  // Os and PermissionDenied errors stop capture at once with no recovery.
  const Case cases[] = {
      {"the same display comes back", PalError::TargetLost{},
       {{display("screen-0", true), display("screen-1", false)}}, {}, {},
       {"stop", "enumerate", "select screen-1", "configure", "start", "request_full_frame"},
       "capture target reselected after it disappeared", {}, 1},
      {"gone: the primary display is taken", PalError::TargetLost{},
       {{display("screen-0", false), display("screen-2", true)}}, {}, {},
       {"stop", "enumerate", "select screen-2", "configure", "start", "request_full_frame"},
       "capture target reselected after it disappeared", {}, 1},
      {"gone, no primary: the first is taken", PalError::TargetLost{},
       {{display("screen-3", false), display("screen-4", false)}}, {}, {},
       {"stop", "enumerate", "select screen-3", "configure", "start", "request_full_frame"},
       "capture target reselected after it disappeared", {}, 1},
      {"no display left", PalError::TargetLost{}, {}, {}, {}, {"stop", "enumerate", "stop"}, "",
       "capture target no longer exists", 1},
      {"reselecting fails", PalError::TargetLost{}, {{display("screen-1", true)}},
       PalError::Busy{"the display", "locked"}, {}, {"stop", "enumerate", "select screen-1", "stop"}, "",
       "the display is in use by something else: locked", 1},
      {"display mode changed", PalError::ModeChanged{}, {}, {}, {},
       {"stop", "configure", "start", "request_full_frame"}, "capture session rebuilt after a desktop change", {}, 1},
      {"desktop switched", PalError::DesktopSwitched{}, {}, {}, {},
       {"stop", "configure", "start", "request_full_frame"}, "capture session rebuilt after a desktop change", {}, 1},
      {"device lost, rebuild fails", PalError::DeviceLost{}, {}, {}, PalError::Backend{"gpu", "gone"},
       {"stop", "configure", "start", "request_full_frame", "stop"}, "", "backend `gpu` failed: gone", 1},
      {"a final error", PalError::Os{"read", 5, "i/o"}, {}, {}, {}, {"stop"}, "",
       "os call `read` failed with 0x5: i/o", 0},
      {"permission denied is final", PalError::PermissionDenied{"screen recording", "allow it"}, {}, {}, {},
       {"stop"}, "", "permission `screen recording` denied: allow it", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto script = std::make_shared<Script>();
    // After this single failing answer the script has no more answers, so every later call is
    // Idle.
    script->answers = {{std::unexpected(c.error)}};
    script->displays = c.displays;
    script->full_frame_error = c.full_frame_error;
    auto pipeline = start_scripted(script);
    {
      // select must fail only when recovering, not at start
      std::lock_guard lock(script->mutex);
      script->select_error = c.select_error;
    }
    auto event = next_real_event(pipeline);
    if (!c.note.empty()) {
      ASSERT_TRUE(event.is<PipelineEvent::Recovered>());
      EXPECT_EQ(event.as<PipelineEvent::Recovered>()->text, c.note);
    } else {
      ASSERT_TRUE(event.is<PipelineEvent::Stopped>());
      EXPECT_EQ(event.as<PipelineEvent::Stopped>()->error, c.stopped);
      // Once stopped, the pipeline answers Stopped again without waiting out the 10 s.
      auto again = pipeline.next_event(10s);  // at once, and again Stopped
      EXPECT_TRUE(again.is<PipelineEvent::Stopped>());
    }
    EXPECT_EQ(pipeline.stats().recoveries.load(), c.recoveries);
    auto calls = script->calls_made();
    std::vector<std::string> expected = started;
    expected.insert(expected.end(), c.calls_after.begin(), c.calls_after.end());
    // Later calls may follow the expected ones, so only the prefix is compared.
    ASSERT_GE(calls.size(), expected.size());
    calls.resize(expected.size());
    EXPECT_EQ(calls, expected);
  }
}

TEST(CapturePipeline, PassingFailuresAndSourceChangesKeepCapturing) {
  auto script = std::make_shared<Script>();
  // Timeout, Preempted and Busy are passing failures, handled with neither stop nor recovery.
  // Changed and Invalidated each lead to one request_full_frame, which accounts for the two
  // counted below.
  script->answers = {
      {std::unexpected(PalError(PalError::Timeout{}))},
      {std::unexpected(PalError(PalError::Preempted{}))},
      {std::unexpected(PalError(PalError::Busy{"the display", "x"}))},
      {CaptureEvent::Changed{{1}, {2}}},
      {CaptureEvent::Invalidated{}},
      {picture(9, DamageSet::whole_frame())},
  };
  auto pipeline = start_scripted(script);
  auto event = next_real_event(pipeline);
  ASSERT_TRUE(event.is<PipelineEvent::Frame>());
  EXPECT_EQ(event.as<PipelineEvent::Frame>()->frame.sequence, 9u);
  EXPECT_EQ(pipeline.stats().recoveries.load(), 0u);
  auto calls = script->calls_made();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "request_full_frame"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop"), 0);
}

TEST(CapturePipeline, AFailedFullFrameRequestEndsCapture) {
  auto script = std::make_shared<Script>();
  script->answers = {{CaptureEvent::Invalidated{}}};
  // The full-frame request that follows Invalidated fails, and that error, not the invalidation,
  // becomes the stop reason.
  script->full_frame_error = PalError::Unsupported{"request_full_frame", "not here"};
  auto pipeline = start_scripted(script);
  auto event = next_real_event(pipeline);
  ASSERT_TRUE(event.is<PipelineEvent::Stopped>());
  EXPECT_EQ(event.as<PipelineEvent::Stopped>()->error, "unsupported operation `request_full_frame`: not here");
}

TEST(CapturePipeline, ACapturerThatThrowsEndsCaptureWithAText) {
  auto script = std::make_shared<Script>();
  script->throw_in_next_frame = true;
  auto pipeline = start_scripted(script);
  auto event = next_real_event(pipeline);
  ASSERT_TRUE(event.is<PipelineEvent::Stopped>());
  EXPECT_EQ(event.as<PipelineEvent::Stopped>()->error,
            "backend `pipeline` failed: the capture thread failed: out of buffers");
  EXPECT_EQ(script->calls_made().back(), "stop");
}

// ---- dropping ----

TEST(CapturePipeline, DroppingStopsTheThreadPromptly) {
  // Pausing queues 100 Timeout answers. Each one puts the thread into its 150 ms pause, so a
  // thread that ignored the drop would run on for 15 s.
  for (bool pausing : {false, true}) {
    auto script = std::make_shared<Script>();
    if (pausing) {  // the thread is in its 150 ms pause after a passing failure
      for (int i = 0; i < 100; ++i) script->answers.push_back({std::unexpected(PalError(PalError::Timeout{}))});
    }
    std::optional<CapturePipeline> pipeline = start_scripted(script);
    {
      std::unique_lock lock(script->mutex);
      // Dropping happens only once the capture thread has entered next_frame at least once.
      ASSERT_TRUE(script->called.wait_for(lock, 10s, [&] { return !script->thread_name.empty(); }));
    }
    const auto before = Clock::now();
    // Destroying the pipeline must stop the capturer, join the thread and destroy the capturer
    // before returning.
    pipeline.reset();
    // A thread that went on through its scripted failures would take 15 s; a prompt one takes
    // 250 ms at worst, and a loaded machine is given ten times that.
    EXPECT_LT(Clock::now() - before, 3s);
    std::lock_guard lock(script->mutex);
    EXPECT_TRUE(script->destroyed);
    EXPECT_EQ(script->calls.back(), "stop");
  }
}

}  // namespace
