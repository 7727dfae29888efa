/*
 * Checks, through one ordered table of steps, that MemoryClipboard::poll reports each outside
 * change exactly once and never reports text the clipboard set itself.
 */
#include "tavrik-pal/memory_clipboard.hpp"

#include <gtest/gtest.h>

namespace {

using tavrik_pal::clipboard::ClipboardChange;
using tavrik_pal::clipboard::MemoryClipboard;

TEST(MemoryClipboard, ReportsEachChangeOnceAndNeverItsOwnText) {
  MemoryClipboard clipboard;
  struct Step {
    const char* what;
    std::function<void()> act;
    ClipboardChange expected;
  };
  // Each row depends on the rows before it. A second outside copy of "theirs" is Unchanged because
  // it matches what was last reported, and setting "" still lets a later outside empty come
  // through as Cleared.
  const Step steps[] = {
      {"new clipboard", [] {}, ClipboardChange::Unchanged{}},
      {"set text", [&] { ASSERT_TRUE(clipboard.set_text("mine")); }, ClipboardChange::Unchanged{}},
      {"copied elsewhere", [&] { clipboard.change_from_outside("theirs"); }, ClipboardChange::Text{"theirs"}},
      {"polled again", [] {}, ClipboardChange::Unchanged{}},
      {"same text copied again", [&] { clipboard.change_from_outside("theirs"); }, ClipboardChange::Unchanged{}},
      {"emptied elsewhere", [&] { clipboard.change_from_outside(std::nullopt); }, ClipboardChange::Cleared{}},
      {"still empty", [] {}, ClipboardChange::Unchanged{}},
      {"set empty text", [&] { ASSERT_TRUE(clipboard.set_text("")); }, ClipboardChange::Unchanged{}},
      {"emptied after set", [&] { clipboard.change_from_outside(std::nullopt); }, ClipboardChange::Cleared{}},
  };
  for (const Step& step : steps) {
    // Every step is followed by exactly one poll, so each Unchanged row also shows the previous
    // change was not reported twice.
    step.act();
    auto change = clipboard.poll();
    ASSERT_TRUE(change) << step.what;
    EXPECT_EQ(*change, step.expected) << step.what;
  }
}

}  // namespace
