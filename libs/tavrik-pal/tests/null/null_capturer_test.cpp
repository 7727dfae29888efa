/*
 * Exercises the null backend's synthetic capturer against literal values. It has one 1920×1080
 * display, and each picture is a grey background with a 64×64 blue square that moves 8 pixels
 * right and 4 down per picture. A capturer must be selected, configured and started, in that
 * order, before next_frame yields events; running_capturer does this, and the tests drive the
 * result through references. Damage, sequence numbers, pixel bytes, the cursor event on the tenth
 * call, state errors and reuse of handed-back pictures are each pinned exactly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "tavrik-pal/backend.hpp"
#include "tavrik-pal/null_backend.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_pal::PalError;
using tavrik_pal::backend::null::NullCapturer;
using tavrik_pal::capture::CaptureEvent;
using tavrik_pal::capture::TargetId;
using tavrik_pal::frame::DamageSet;
using tavrik_pal::frame::Rect;

const TargetId kDisplay{"null:display:0"};

Rect square_at(int x, int y) { return Rect{x, y, 64, 64}; }

// Selected, configured and started; the tests then talk to it through a reference.
std::unique_ptr<NullCapturer> running_capturer(bool cursor_updates = true) {
  auto capturer = std::make_unique<NullCapturer>();
  // These checks are EXPECT rather than ASSERT because gtest's ASSERT returns from the function,
  // and this function must return the capturer. A failed step is still reported, and the caller's
  // later checks then fail.
  EXPECT_TRUE(capturer->select(kDisplay));
  tavrik_pal::capture::CaptureConfig config;
  config.cursor_updates = cursor_updates;
  EXPECT_TRUE(capturer->configure(config));
  EXPECT_TRUE(capturer->start());
  return capturer;
}

TEST(NullBackend, IsTheDefaultAndOnlyBackend) {
  auto backend = tavrik_pal::default_backend();
  ASSERT_TRUE(backend);
  EXPECT_EQ((*backend)->name(), "null");
  // The null backend ranks lowest at -10000 and is still the default, because it is the only
  // backend compiled in.
  EXPECT_EQ((*backend)->priority(), -10000);
  EXPECT_TRUE((*backend)->is_available());
  EXPECT_EQ(tavrik_pal::compiled_backends().size(), 1u);

  auto capturer = (*backend)->open_capturer();
  ASSERT_TRUE(capturer);
  EXPECT_EQ((*capturer)->backend_name(), "null");
  auto displays = (*capturer)->enumerate();
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ((*displays)[0], (tavrik_pal::capture::CaptureTarget{kDisplay, "Synthetic Display",
                                                                Rect{0, 0, 1920, 1080}, 1.0f, true}));
  auto caps = (*capturer)->capabilities();
  EXPECT_TRUE(caps.damage_tracking && caps.cursor_as_metadata);
  EXPECT_FALSE(caps.zero_copy_gpu || caps.window_capture || caps.secure_desktop || caps.needs_consent);
  // No target is selected until select is called, so current_target is null on a freshly opened
  // capturer.
  EXPECT_EQ((*capturer)->current_target(), nullptr);

  auto injector = (*backend)->open_injector();
  ASSERT_TRUE(injector);
  EXPECT_EQ((*injector)->pointer_bounds(), (Rect{0, 0, 1920, 1080}));
  auto clipboard = (*backend)->open_clipboard();
  ASSERT_TRUE(clipboard);
  EXPECT_EQ((*clipboard)->name(), "memory");
}

TEST(NullCapturer, TenCallRhythmWithExactDamage) {
  // Keeps each capturer alive until the test ends, since the loop body holds only a reference into
  // this vector.
  std::vector<std::unique_ptr<NullCapturer>> running_capturer_holder;
  for (bool cursor_updates : {true, false}) {
    NullCapturer& capturer = *running_capturer_holder.emplace_back(running_capturer(cursor_updates));
    ASSERT_NE(capturer.current_target(), nullptr);
    for (int call = 1; call <= 9; ++call) {
      auto event = capturer.next_frame(100ms);
      ASSERT_TRUE(event);
      const auto* picture = event->as<CaptureEvent::Frame>();
      ASSERT_NE(picture, nullptr) << call;
      const auto& f = picture->frame;
      EXPECT_EQ(f.sequence, static_cast<std::uint64_t>(call));
      EXPECT_EQ(f.area, (Rect{0, 0, 1920, 1080}));
      EXPECT_EQ(f.format, tavrik_pal::frame::PixelFormat::Bgra8);
      EXPECT_EQ(f.scale, 1.0f);
      // The first picture after start reports the whole frame as damaged. From the second picture
      // on, damage is exactly the old square's rect followed by the new one's.
      if (call == 1) {
        EXPECT_EQ(f.damage, DamageSet::whole_frame());
      } else {
        // For call 3 this is the square at (16,8) drawn by picture 2 and the one at (24,12) drawn
        // now.
        EXPECT_EQ(f.damage.rects, (std::vector<Rect>{square_at(8 * (call - 1), 4 * (call - 1)),
                                                     square_at(8 * call, 4 * call)}));
        EXPECT_FALSE(f.damage.whole);
      }
    }
    auto tenth = capturer.next_frame(100ms);
    ASSERT_TRUE(tenth);
    // With cursor updates on, the tenth call gives a cursor event instead of a picture; with them
    // off, it gives Idle.
    if (cursor_updates) {
      const auto* cursor = tenth->as<CaptureEvent::Cursor>();
      ASSERT_NE(cursor, nullptr);
      EXPECT_EQ(cursor->state.position, (tavrik_pal::frame::Point{27, 540}));
      EXPECT_TRUE(cursor->state.visible);
      EXPECT_EQ(cursor->state.shape, std::nullopt);
      EXPECT_EQ(cursor->state.shape_id, 1u);
    } else {
      EXPECT_TRUE(tenth->is<CaptureEvent::Idle>());
    }
    // Sequence numbers skip the multiple of ten.
    auto eleventh = capturer.next_frame(100ms);
    ASSERT_TRUE(eleventh && eleventh->is<CaptureEvent::Frame>());
    EXPECT_EQ(eleventh->as<CaptureEvent::Frame>()->frame.sequence, 11u);
  }
}

TEST(NullCapturer, PixelsAreTheBackgroundAndTheSquare) {
  auto holder = running_capturer();
  NullCapturer& capturer = *holder;
  auto event = capturer.next_frame(0ms);
  ASSERT_TRUE(event);
  const auto& f = event->as<CaptureEvent::Frame>()->frame;
  const auto* cpu = f.storage.cpu();
  ASSERT_NE(cpu, nullptr);
  // 7680 = 1920 × 4 bytes per row, and 8,294,400 = 7680 × 1080 rows, so rows are packed with no
  // padding.
  ASSERT_EQ(cpu->stride, 7680u);
  ASSERT_EQ(cpu->bytes.size(), 8'294'400u);
  // Reads the four bytes of pixel (x, y) at offset y × 7680 + x × 4; pixel(8, 4) starts at byte 4
  // × 7680 + 32 = 30,752.
  auto pixel = [&](int x, int y) {
    std::array<std::uint8_t, 4> p;
    std::memcpy(p.data(), cpu->bytes.data() + y * 7680 + x * 4, 4);
    return p;
  };
  const std::array<std::uint8_t, 4> grey{0x20, 0x20, 0x20, 0x20}, blue{0xF0, 0x80, 0x20, 0xFF};
  // The first square covers (8,4) to (71,67).
  EXPECT_EQ(pixel(8, 4), blue);
  EXPECT_EQ(pixel(71, 67), blue);
  EXPECT_EQ(pixel(7, 4), grey);
  EXPECT_EQ(pixel(72, 67), grey);
  EXPECT_EQ(pixel(8, 68), grey);
  EXPECT_EQ(pixel(1919, 1079), grey);
  std::size_t blue_pixels = 0;
  // Only blue pixels have 0xF0 as their first byte, since grey's is 0x20, so this counts blue
  // pixels. Exactly 64 × 64 means picture 1 draws one whole square and nothing more.
  for (std::size_t i = 0; i < cpu->bytes.size(); i += 4) blue_pixels += cpu->bytes[i] == 0xF0;
  EXPECT_EQ(blue_pixels, 64u * 64u);
}

TEST(NullCapturer, SquareWrapsAtTheDisplayEdges) {
  auto holder = running_capturer();
  NullCapturer& capturer = *holder;
  std::vector<Rect> squares;  // the newest square of every picture, by picture number
  // squares[n - 1] belongs to the n-th picture returned. Events that are not pictures add nothing,
  // and the whole-frame picture 1 gets an empty Rect to keep the numbering.
  while (squares.size() < 233) {
    auto event = capturer.next_frame(0ms);
    ASSERT_TRUE(event);
    if (const auto* picture = event->as<CaptureEvent::Frame>()) {
      if (!picture->frame.damage.whole) squares.push_back(picture->frame.damage.rects.back());
      else squares.push_back(Rect{});
    }
  }
  EXPECT_EQ(squares[1], square_at(16, 8));     // picture 2
  EXPECT_EQ(squares[231], square_at(0, 928));  // picture 232: 8 × 232 = 1856
  // Picture 233 carries on from the wrapped x, at 8, while y keeps growing by 4 to 932.
  EXPECT_EQ(squares[232], square_at(8, 932));
}

TEST(NullCapturer, StateErrors) {
  NullCapturer idle;
  auto started = idle.start();
  // A capturer with no target refuses to start and gives its reason in the InvalidState state
  // field.
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), PalError(PalError::InvalidState{"start", "no target selected"}));

  tavrik_pal::capture::CaptureConfig zero;
  zero.max_fps = 0;
  auto configured = idle.configure(zero);
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().text(), "invalid argument `max_fps`: must be at least 1");
  EXPECT_EQ(idle.config().max_fps, 60u);  // refused configurations are not kept

  auto unknown = idle.select(TargetId{"null:display:1"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<PalError::TargetLost>());
  EXPECT_EQ(idle.current_target(), nullptr);

  auto not_running = idle.next_frame(0ms);
  ASSERT_FALSE(not_running);
  // A capturer that never started reports its state as stopped, the same as one that was stopped.
  EXPECT_EQ(not_running.error(), PalError(PalError::InvalidState{"next_frame", "stopped"}));

  auto holder = running_capturer();
  NullCapturer& running = *holder;
  auto reselect = running.select(kDisplay);
  ASSERT_FALSE(reselect);
  EXPECT_EQ(reselect.error().text(), "cannot `select` while in state `running`");
  EXPECT_TRUE(running.stop());
  auto stopped = running.next_frame(0ms);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "cannot `next_frame` while in state `stopped`");
}

TEST(NullCapturer, FullFrameRequestsAndRestartsKeepTheCounters) {
  auto holder = running_capturer();
  NullCapturer& capturer = *holder;
  ASSERT_TRUE(capturer.next_frame(0ms));  // 1: whole
  ASSERT_TRUE(capturer.next_frame(0ms));  // 2: two squares
  // A full-frame request affects only the next picture: that picture comes back whole, and the one
  // after it has two squares again.
  ASSERT_TRUE(capturer.request_full_frame());
  auto requested = capturer.next_frame(0ms);
  ASSERT_TRUE(requested);
  EXPECT_TRUE(requested->as<CaptureEvent::Frame>()->frame.damage.whole);
  auto after = capturer.next_frame(0ms);
  EXPECT_EQ(after->as<CaptureEvent::Frame>()->frame.damage.rects.size(), 2u);

  ASSERT_TRUE(capturer.stop());
  ASSERT_TRUE(capturer.start());
  auto restarted = capturer.next_frame(0ms);
  ASSERT_TRUE(restarted);
  const auto& f = restarted->as<CaptureEvent::Frame>()->frame;
  EXPECT_TRUE(f.damage.whole);
  // stop and start keep the sequence counter. Pictures 1 to 4 came before, so the first picture
  // after the restart is 5, and it is whole like any first picture after start.
  EXPECT_EQ(f.sequence, 5u);
  auto next = capturer.next_frame(0ms);
  // The square of picture 5 was drawn after the restart, so it is remembered again.
  EXPECT_EQ(next->as<CaptureEvent::Frame>()->frame.damage.rects,
            (std::vector<Rect>{square_at(40, 20), square_at(48, 24)}));
}

}  // namespace

// Pictures handed back are painted over for later ones: every picture must still be exactly what
// a capturer that never reuses anything makes, whatever order pictures come back in, across a
// stop and start, and whatever else is handed to it.
TEST(NullCapturer, RecycledPicturesHoldExactlyWhatFreshOnesDo) {
  // Both capturers get the same calls. fresh is never handed anything back, while reusing receives
  // old pictures, so any difference between their pictures comes from reuse.
  auto fresh = running_capturer();
  auto reusing = running_capturer();
  std::vector<tavrik_pal::frame::Frame> held;  // handed back two pictures late, newest first
  int compared = 0;
  for (int call = 1; call <= 60; ++call) {
    if (call == 31) {  // the square drawn last is forgotten; pictures held from before still come back
      for (auto* c : {fresh.get(), reusing.get()}) {
        ASSERT_TRUE(c->stop());
        ASSERT_TRUE(c->start());
      }
    }
    auto want = fresh->next_frame(0ms);
    auto got = reusing->next_frame(0ms);
    ASSERT_TRUE(want && got);
    auto* got_picture = got->as<CaptureEvent::Frame>();
    if (got_picture == nullptr) continue;
    auto& want_picture = want->as<CaptureEvent::Frame>()->frame;
    want_picture.captured_at = got_picture->frame.captured_at;  // the one thing allowed to differ
    ASSERT_TRUE(got_picture->frame == want_picture) << "call " << call;
    ++compared;
    held.push_back(std::move(got_picture->frame));
    // Once three pictures are held, the two older ones go back, the newer of them first, and the
    // newest stays held.
    if (held.size() == 3) {
      reusing->recycle(std::move(held[1]));
      reusing->recycle(std::move(held[0]));
      held.erase(held.begin(), held.begin() + 2);
    }
    EXPECT_LE(reusing->spares(), 3u);
  }
  // 54 is 60 calls minus the 6 that returned an event other than a picture.
  EXPECT_EQ(compared, 54);

  // Only pictures of this display are kept.
  const std::size_t spares = reusing->spares();
  tavrik_pal::frame::Frame other;
  other.storage = tavrik_pal::frame::FrameStorage::Cpu{std::vector<std::uint8_t>(64 * 4 * 64), 64 * 4};
  other.area = Rect{0, 0, 64, 64};
  other.sequence = 1;
  // This 64×64 CPU picture does not match the 1920×1080 display, so recycle does not add it to the
  // spares.
  reusing->recycle(std::move(other));
  EXPECT_EQ(reusing->spares(), spares);
}
