/*
 * Checks that each PalError alternative has a fixed kind number from 0 to 13 and one message,
 * given alike by text() and the fmt formatter. It also checks that equality weighs both kind and
 * fields, and that TargetId formats as its bare text.
 */
#include "tavrik-pal/error.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tavrik-pal/backend.hpp"
#include "tavrik-pal/capture.hpp"

namespace {

using tavrik_pal::PalError;

TEST(PalError, EveryKindHasItsText) {
  // One expected outcome: the error, its kind index and its exact message.
  struct Case {
    PalError error;
    std::size_t kind;
    const char* text;
  };
  // Os codes print in hex without padding, and -1 prints as sixteen f digits, so the code is shown
  // as a 64-bit unsigned value; ConsentRequired shows its flag as true or false.
  const Case cases[] = {
      {PalError::Unsupported{"ask for administrative rights", "use sudo"}, 0,
       "unsupported operation `ask for administrative rights`: use sudo"},
      {PalError::Timeout{}, 1, "capture timed out"},
      {PalError::PermissionDenied{"change the firewall", "run it as root"}, 2,
       "permission `change the firewall` denied: run it as root"},
      {PalError::ConsentRequired{true}, 3, "user consent required (persistable: true)"},
      {PalError::ConsentRequired{false}, 3, "user consent required (persistable: false)"},
      {PalError::TargetLost{}, 4, "capture target no longer exists"},
      {PalError::ModeChanged{}, 5, "display mode changed, capturer is stale"},
      {PalError::DesktopSwitched{}, 6, "interactive desktop switched"},
      {PalError::Preempted{}, 7, "capture pre-empted by another client"},
      {PalError::DeviceLost{}, 8, "graphics device lost or reset"},
      {PalError::InvalidArgument{"max_fps", "must be at least 1"}, 9, "invalid argument `max_fps`: must be at least 1"},
      {PalError::InvalidState{"select", "running"}, 10, "cannot `select` while in state `running`"},
      {PalError::Os{"open", 255, "no"}, 11, "os call `open` failed with 0xff: no"},
      {PalError::Os{"open", 0, "zero"}, 11, "os call `open` failed with 0x0: zero"},
      {PalError::Os{"open", -1, "minus one"}, 11, "os call `open` failed with 0xffffffffffffffff: minus one"},
      {PalError::Busy{"the clipboard", "another program holds it"}, 12,
       "the clipboard is in use by something else: another program holds it"},
      {PalError::Backend{"pipeline", "cannot spawn capture thread: out of threads"}, 13,
       "backend `pipeline` failed: cannot spawn capture thread: out of threads"},
  };
  // Each case must agree three ways, through kind(), text() and fmt formatting, so the formatter
  // cannot drift from text().
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(PalError, ComparesKindAndFields) {
  EXPECT_EQ(PalError(PalError::InvalidState{"start", "no target selected"}),
            PalError(PalError::InvalidState{"start", "no target selected"}));
  // Same alternative and same operation, but the state field differs, so the errors are unequal.
  EXPECT_NE(PalError(PalError::InvalidState{"start", "running"}),
            PalError(PalError::InvalidState{"start", "no target selected"}));
  EXPECT_NE(PalError(PalError::Timeout{}), PalError(PalError::TargetLost{}));
  EXPECT_TRUE(PalError(PalError::TargetLost{}).is<PalError::TargetLost>());
}

TEST(TargetId, DisplaysAsItsText) {
  tavrik_pal::capture::TargetId id{"null:display:0"};
  EXPECT_EQ(fmt::format("{}", id), "null:display:0");
  // The text is 14 characters, so left alignment to width 16 adds two trailing spaces; the
  // formatter honours format specs.
  EXPECT_EQ(fmt::format("[{:<16}]", id), "[null:display:0  ]");
  // Comparison is on the exact text, so a trailing space makes another id.
  EXPECT_NE(id, tavrik_pal::capture::TargetId{"null:display:0 "});
}

}  // namespace
