/*
 * Tests Mailbox, which holds at most one pending picture, one cursor state and one recovery note.
 * A newer item replaces an older one of the same kind, and the replaced picture's damage is
 * carried into its replacement. Counts go to a shared CaptureStats. next_event hands out the
 * picture, then the cursor, then the note. Once finish is called, and after what is queued has
 * been handed out, next_event returns Stopped at once on every call. With nothing queued it waits
 * up to its timeout and returns Nothing.
 */
#include <gtest/gtest.h>

#include "tavrik-pal/pipeline.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_pal::frame::DamageSet;
using tavrik_pal::frame::Frame;
using tavrik_pal::frame::Rect;
using tavrik_pal::pipeline::CaptureStats;
using tavrik_pal::pipeline::Mailbox;
using tavrik_pal::pipeline::PipelineEvent;

// The frame has only a sequence and damage, without pixels or area.
Frame numbered_frame(std::uint64_t sequence, DamageSet damage) {
  Frame f;
  f.sequence = sequence;
  f.damage = std::move(damage);
  return f;
}

// The delivered frame is always the newer one, with its own rectangles first, then the older ones.
// A whole damage on either side makes the result whole. One drop and one delivery are counted, and
// nothing is left behind.
TEST(Mailbox, AReplacedPictureLeavesItsDamageToTheNewOne) {
  const Rect a{0, 0, 1, 1}, b{5, 5, 2, 2}, c{9, 9, 3, 3};
  struct Case {
    const char* what;
    DamageSet old_damage, new_damage, expected;
  };
  const Case cases[] = {
      {"both lists: new rectangles first", DamageSet{{a, b}, false}, DamageSet{{c}, false}, DamageSet{{c, a, b}, false}},
      {"old whole", DamageSet::whole_frame(), DamageSet{{c}, false}, DamageSet::whole_frame()},
      {"new whole", DamageSet{{a}, false}, DamageSet::whole_frame(), DamageSet::whole_frame()},
      {"old empty", DamageSet{}, DamageSet{{c}, false}, DamageSet{{c}, false}},
  };
  for (const Case& k : cases) {
    // A fresh stats object and mailbox for each case keep the counts at exactly 1.
    auto stats = std::make_shared<CaptureStats>();
    Mailbox mailbox(stats);
    mailbox.put_frame(numbered_frame(1, k.old_damage));
    mailbox.put_frame(numbered_frame(2, k.new_damage));
    auto event = mailbox.next_event(0ms);
    const auto* delivered = event.as<PipelineEvent::Frame>();
    ASSERT_NE(delivered, nullptr) << k.what;
    EXPECT_EQ(delivered->frame.sequence, 2u) << k.what;
    EXPECT_EQ(delivered->frame.damage, k.expected) << k.what;
    EXPECT_EQ(stats->dropped.load(), 1u) << k.what;
    EXPECT_EQ(stats->delivered.load(), 1u) << k.what;
    EXPECT_TRUE(mailbox.next_event(0ms).is<PipelineEvent::Nothing>()) << k.what;
  }
}

TEST(Mailbox, GivesPictureThenCursorThenNoteThenTheEndForever) {
  auto stats = std::make_shared<CaptureStats>();
  Mailbox mailbox(stats);
  tavrik_pal::capture::CursorState first, second;
  first.shape_id = 1;
  second.shape_id = 2;
  // Only the newest note and the newest cursor survive, so the older ones are never delivered.
  mailbox.put_recovered("old note");
  mailbox.put_recovered("new note");
  mailbox.put_cursor(first);
  mailbox.put_cursor(second);
  mailbox.put_frame(numbered_frame(7, DamageSet::whole_frame()));
  // Finishing does not discard what is queued: the three queued events come out before Stopped.
  mailbox.finish("capture target no longer exists");

  auto e1 = mailbox.next_event(0ms);
  ASSERT_TRUE(e1.is<PipelineEvent::Frame>());
  auto e2 = mailbox.next_event(0ms);
  ASSERT_TRUE(e2.is<PipelineEvent::Cursor>());
  EXPECT_EQ(e2.as<PipelineEvent::Cursor>()->state.shape_id, 2u);
  auto e3 = mailbox.next_event(0ms);
  ASSERT_TRUE(e3.is<PipelineEvent::Recovered>());
  EXPECT_EQ(e3.as<PipelineEvent::Recovered>()->text, "new note");

  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto end = mailbox.next_event(10s);  // returns at once: capture has ended
    ASSERT_TRUE(end.is<PipelineEvent::Stopped>());
    EXPECT_EQ(end.as<PipelineEvent::Stopped>()->error, "capture target no longer exists");
  }
  // Three calls with a 10 s timeout each finish well under 1 s, which shows that a finished
  // mailbox never waits.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(Mailbox, WaitsOnceThenGivesNothing) {
  Mailbox mailbox(std::make_shared<CaptureStats>());
  // With nothing queued and capture still running, the call waits out its 5 ms and returns
  // Nothing.
  EXPECT_TRUE(mailbox.next_event(5ms).is<PipelineEvent::Nothing>());
  // finish with no error text ends capture without a reason, and the resulting Stopped carries
  // nullopt.
  mailbox.finish(std::nullopt);
  auto end = mailbox.next_event(5ms);
  ASSERT_TRUE(end.is<PipelineEvent::Stopped>());
  EXPECT_EQ(end.as<PipelineEvent::Stopped>()->error, std::nullopt);
}

}  // namespace
