#include "picture_loop.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "session.hpp"
#include "tavrik-codec/encoder.hpp"
#include "tavrik-proto/session.hpp"
#include "tavrik-session/pacing/pacing.hpp"

namespace tavrik_session::share {

namespace {

using namespace std::chrono_literals;
namespace link = tavrik_net::link;
namespace pipeline = tavrik_pal::pipeline;
namespace frame = tavrik_pal::frame;
using link::Control;
using pipeline::PipelineEvent;
using Clock = std::chrono::steady_clock;

constexpr auto kPacingLook = 500ms;   // the pace is reconsidered at most this often
constexpr auto kStatistics = 250ms;   // the link's figures are copied at most this often
constexpr std::uint64_t kLongestAge = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMostCarried = 64;  // rectangles kept for pictures held back

// The frame rate the capture side is asked for. A rate of 0 means that nothing holds the
// picture back, so capture gets the highest limit it takes rather than none at all, which it
// refuses.
std::uint32_t capture_rate(std::uint32_t fps) {
  return fps == 0 ? std::numeric_limits<std::uint32_t>::max() : fps;
}

std::uint32_t age_micros(Clock::time_point captured, Clock::time_point now) {
  if (captured >= now) return 0;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - captured).count();
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(micros), kLongestAge));
}

// Whole seconds for the console, at least one.
std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::chrono::round<std::chrono::seconds>(d).count()));
}

class PictureLoop {
 public:
  explicit PictureLoop(HostSession& session)
      : s_(session),
        ctx_(session.ctx),
        shared_(*session.ctx.shared),
        link_(*session.link),
        picture_(session.picture),
        turn_(session.ctx.options.tuning.session_turn),
        encoder_(tavrik_codec::kDefaultShift, 1, tavrik_codec::encode::suggested_threads()),
        pacing_(session.ctx.options.fps) {
    const auto now = Clock::now();
    picture_.retry_at = now;
    last_look_ = now;
    last_statistics_ = s_.started_at;
  }

  void run() {
    for (;;) {
      if (!s_.running->load() || shared_.stop.load() || !link_.alive()) return;
      if (shared_.end_request.load()) {
        link_.shutdown(link::ByeReason::Closed, goodbye_from(shared_.ended_by.load()));
        return;
      }
      if (!picture_.pipeline && !start_capture()) {
        std::this_thread::sleep_for(turn_);
      } else if (!s_.grant.current().has(Permissions::VIEW)) {
        without_view();
      } else if (!with_view()) {
        return;
      }
      refresh_when_due();
    }
  }

 private:
  // Starts capture when it is time to try; false while there is no picture to wait for.
  bool start_capture() {
    if (Clock::now() < picture_.retry_at) return false;
    auto started = open_pipeline();
    if (!started) {
      picture_.lost(started.error().text(), ctx_.options.tuning.capture_retry, link_, ctx_);
      return false;
    }
    picture_.pipeline.emplace(std::move(*started));
    forget_reference();
    if (picture_.lost_reason) {
      (void)link_.send_control(Control::Error{8, "the picture is back"});
      ctx_.tell(ShareEvent::Info{"the screen can be captured again, so the picture is back"});
      picture_.lost_reason.reset();
    }
    return true;
  }

  std::expected<pipeline::CapturePipeline, tavrik_pal::PalError> open_pipeline() const {
    std::shared_ptr<const tavrik_pal::PlatformBackend> backend = ctx_.options.backend;
    if (!backend) {
      auto found = tavrik_pal::default_backend();
      if (!found) return std::unexpected(std::move(found.error()));
      backend = std::move(*found);
    }
    auto capturer = backend->open_capturer();
    if (!capturer) return std::unexpected(std::move(capturer.error()));
    auto targets = (*capturer)->enumerate();
    if (!targets) return std::unexpected(std::move(targets.error()));
    return pipeline::CapturePipeline::start(std::move(*capturer), choose_target(*targets),
                                            tavrik_pal::capture::CaptureConfig{
                                                std::nullopt, std::nullopt, capture_rate(ctx_.options.fps),
                                                true, true, true, false});
  }

  // The shared display when it is there, else the primary one, else the first; with nothing
  // listed, the shared display's id as it is.
  tavrik_pal::capture::TargetId choose_target(const std::vector<tavrik_pal::capture::CaptureTarget>& targets) const {
    const auto by_id = std::ranges::find_if(targets, [&](const auto& t) { return t.id.text() == ctx_.display.id; });
    if (by_id != targets.end()) return by_id->id;
    const auto primary = std::ranges::find_if(targets, [](const auto& t) { return t.primary; });
    if (primary != targets.end()) return primary->id;
    if (!targets.empty()) return targets.front().id;
    return tavrik_pal::capture::TargetId{ctx_.display.id};
  }

  // Capture goes on so that the picture is ready the moment view is granted; nothing is sent.
  void without_view() {
    auto event = picture_.pipeline->next_event(turn_);
    if (auto* stopped = event.as<PipelineEvent::Stopped>()) {
      lose(stopped->error);
    } else if (auto* picture = event.as<PipelineEvent::Frame>()) {
      picture_.pipeline->recycle(std::move(picture->frame));
    }
    was_without_view_ = true;
  }

  // False when the session must end.
  bool with_view() {
    // The viewer has none of what was captured meanwhile, or has lost frames, or asked afresh.
    if (std::exchange(was_without_view_, false)) forget_reference();
    if (link_.full_frame_needed().exchange(false)) forget_reference();
    look_at_the_link();

    auto event = picture_.pipeline->next_event(turn_);
    if (auto* cursor = event.as<PipelineEvent::Cursor>()) {
      return link_.send(tavrik_proto::session::frame_cursor(cursor->state)).has_value();
    }
    if (auto* recovered = event.as<PipelineEvent::Recovered>()) {
      forget_reference();
      (void)link_.send_control(Control::Error{2, fmt::format("capture recovered: {}", recovered->text)});
      return true;
    }
    if (auto* stopped = event.as<PipelineEvent::Stopped>()) {
      forget_reference();
      lose(stopped->error);
      return true;
    }
    if (auto* picture = event.as<PipelineEvent::Frame>()) return send_picture(std::move(picture->frame));
    return true;
  }

  bool send_picture(frame::Frame picture) {
    auto& counters = shared_.counters;
    const auto now = Clock::now();
    // Pictures are spaced by when they were captured, so that the time one took to encode and
    // queue does not make the next look early.
    const auto instant = picture.captured_at == Clock::time_point{} ? now : picture.captured_at;
    if (pacing_.interval > Clock::duration::zero() && last_sent_ && instant - *last_sent_ < pacing_.interval) {
      counters.frames_skipped.fetch_add(1);
      // What changed in a picture held back is sent with the next one; otherwise it would stay
      // stale on the viewer until it changed again.
      carry(picture.damage);
      picture_.pipeline->recycle(std::move(picture));
      return true;
    }

    pipeline::absorb_pending(picture.damage, carried_, picture.area.width, picture.area.height);
    auto encoded = encoder_.encode(picture);
    const std::uint64_t sequence = picture.sequence;
    const Clock::time_point captured_at = picture.captured_at;
    picture_.pipeline->recycle(std::move(picture));
    if (!encoded) {
      // The encoder's picture of the viewer's may be half updated: start again from a key frame.
      forget_reference();
      (void)link_.send_control(Control::Error{1, fmt::format("encoder refused a frame: {}", encoded.error().text())});
      return true;
    }
    const bool self_contained = encoded->key_frame();
    if (encoded->tiles == 0 && !self_contained) {
      counters.frames_skipped.fetch_add(1);
      return true;
    }

    if (s_.recorder) {
      if (auto recorded = s_.recorder->frame(encoded->bytes, self_contained); !recorded) {
        s_.recorder.reset();
        ctx_.tell(ShareEvent::Info{fmt::format("the recording stopped: {}", recorded.error())});
      }
    }
    // The picture's age as it is handed to the link: its encoding (and recording) took part of it.
    const std::uint32_t age = age_micros(captured_at, Clock::now());
    const tavrik_proto::video::FrameMeta meta{sequence, age, tavrik_proto::video::Codec::Tsc1, self_contained};
    if (!link_.send(tavrik_proto::session::frame_video(meta, std::move(encoded->bytes)))) return false;
    last_sent_ = instant;
    counters.frames_sent.fetch_add(1);
    return true;
  }

  void carry(const frame::DamageSet& damage) {
    if (damage.whole) {
      carried_.make_whole();
      return;
    }
    for (const auto& rect : damage.rects) carried_.push(rect);
    if (carried_.rects.size() > kMostCarried) pipeline::merge_down(carried_.rects, kMostCarried);
  }

  // The next picture is self-contained, so nothing held back needs carrying.
  void forget_reference() {
    encoder_.reset();
    carried_ = {};
  }

  void lose(const std::optional<std::string>& error) {
    picture_.lost(error.value_or("capture stopped"), ctx_.options.tuning.capture_retry, link_, ctx_);
  }

  // About twice a second: what the link dropped and its round trip set the pace and the level.
  void look_at_the_link() {
    const auto now = Clock::now();
    if (now - last_look_ < kPacingLook) return;
    last_look_ = now;
    const auto& stats = link_.stats();
    const std::uint64_t dropped = stats.dropped.load();
    const std::uint64_t grown = dropped > dropped_at_look_ ? dropped - dropped_at_look_ : 0;
    dropped_at_look_ = dropped;
    pacing_.observe(grown, std::chrono::microseconds(stats.rtt_micros.load()));
    encoder_.set_level(std::min<std::uint8_t>(pacing_.level, 10));

    const bool held_back = pacing_.level != 1 || pacing_.interval > pacing_.base_interval;
    // How the viewer reads decides these, twice a second for as long as it likes.
    if (held_back && !told_held_back_) {
      ctx_.tell(ShareEvent::Info{pacing_.describe(), Unshown::notices});
      told_held_back_ = true;
    } else if (!held_back && told_held_back_) {
      ctx_.tell(ShareEvent::Info{"the link is keeping up again; back to full speed", Unshown::notices});
      told_held_back_ = false;
    }
  }

  void refresh_when_due() {
    const auto now = Clock::now();
    if (now - last_statistics_ < kStatistics) return;
    last_statistics_ = now;
    refresh_statistics(s_);
  }

  HostSession& s_;
  const ServeContext& ctx_;
  ShareShared& shared_;
  link::Link& link_;
  Picture& picture_;
  const std::chrono::nanoseconds turn_;
  tavrik_codec::encode::ScreenEncoder encoder_;
  pacing::Pacing pacing_;
  Clock::time_point last_look_;
  std::uint64_t dropped_at_look_ = 0;
  bool told_held_back_ = false;
  std::optional<Clock::time_point> last_sent_;  // when the last picture sent was captured
  Clock::time_point last_statistics_;
  bool was_without_view_ = false;
  frame::DamageSet carried_;  // what changed in pictures held back since the last one sent
};

}  // namespace

void Picture::lost(std::string reason, std::chrono::nanoseconds retry, link::Link& link, const ServeContext& ctx) {
  pipeline.reset();
  retry_at = Clock::now() + retry;
  if (lost_reason) return;
  (void)link.send_control(Control::Error{
      7, fmt::format("the screen of that computer cannot be captured right now ({}). The session carries on: chat, "
                     "the clipboard, files and forwarded ports still work, and the picture comes back by itself as "
                     "soon as the screen can be captured again - usually when it is unlocked",
                     reason)});
  ctx.tell(ShareEvent::Info{
      fmt::format("the screen cannot be captured ({}); the session carries on without a picture, and capture is tried "
                  "again every {} seconds",
                  reason, whole_seconds(retry))});
  lost_reason = std::move(reason);
}

void run_picture_loop(HostSession& session) { PictureLoop(session).run(); }

}  // namespace tavrik_session::share
