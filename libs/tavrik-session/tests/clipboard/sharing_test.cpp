// Clipboard sharing over a clipboard the test steers: what is read when, what is sent, what is
// never sent back, and what the console is told.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_desk.hpp"
#include "tavrik-session/clipboard/sharing.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_session::clipboard::Look;
using tavrik_session::clipboard::Sharing;
using tavrik_session::testing::desk_backend;
using tavrik_session::testing::PalError;
using tavrik_session::testing::TestDesk;
using Clock = Sharing::Clock;

const PalError busy = PalError::Busy{"clipboard", "another program holds it"};

struct Shared {
  std::shared_ptr<TestDesk> desk = std::make_shared<TestDesk>();
  Sharing sharing = Sharing::open(*desk_backend(desk));
  Clock::time_point now = Clock::now();

  Shared() { sharing.set_permitted(true); }
  // One look a whole interval after the last.
  Look next() {
    now += Sharing::look_interval;
    return sharing.look(now);
  }
};

Look sent(std::string text) { return Look::Send{std::move(text)}; }
const Look nothing = Look::Nothing{};

TEST(ClipboardSharing, TheClipboardIsReadAtMostTwiceASecond) {
  Shared s;
  s.desk->copy("one");
  EXPECT_EQ(s.sharing.look(s.now), sent("one"));
  s.desk->copy("two");
  EXPECT_EQ(s.sharing.look(s.now + 499ms), nothing);
  EXPECT_EQ(s.sharing.look(s.now - 1s), nothing);  // a clock that went back
  EXPECT_EQ(s.desk->reads(), 1u);
  EXPECT_EQ(s.sharing.look(s.now + 500ms), sent("two"));
  EXPECT_EQ(s.desk->reads(), 2u);
}

TEST(ClipboardSharing, NothingIsSentTwiceNorSentBack) {
  Shared s;
  s.desk->copy("mine");
  EXPECT_EQ(s.next(), sent("mine"));
  s.desk->copy("mine");  // the same text copied again
  EXPECT_EQ(s.next(), nothing);

  EXPECT_EQ(s.sharing.apply("theirs"), std::nullopt);
  EXPECT_EQ(s.desk->set_texts(), std::vector<std::string>{"theirs"});
  EXPECT_EQ(s.next(), nothing);
  s.desk->copy("theirs");  // seen here as if copied again: it is what the other end has
  EXPECT_EQ(s.next(), nothing);
  EXPECT_EQ(s.sharing.apply("theirs"), std::nullopt);  // the same text is not set twice
  EXPECT_EQ(s.desk->set_texts().size(), 1u);

  s.desk->copy(std::nullopt);
  EXPECT_EQ(s.next(), nothing);  // an empty clipboard is not sent
  s.desk->copy("theirs");
  EXPECT_EQ(s.next(), sent("theirs"));  // after a clear the same text is new again
}

TEST(ClipboardSharing, AReadProblemIsReportedOnceUntilAReadWorks) {
  Shared s;
  s.desk->fail_reads(busy);
  const Look problem = Look::Problem{
      "the clipboard could not be read: clipboard is in use by something else: another program holds it"};
  EXPECT_EQ(s.next(), problem);
  EXPECT_EQ(s.next(), nothing);
  EXPECT_EQ(s.next(), nothing);
  s.desk->fail_reads(std::nullopt);
  EXPECT_EQ(s.next(), nothing);
  s.desk->fail_reads(busy);
  EXPECT_EQ(s.next(), problem);
}

// A run of refusals is one problem however the other end's texts alternate, a text set already
// (which is not tried again) among them; a text that is set ends the run. A refused text is not
// taken as seen.
TEST(ClipboardSharing, ARunOfRefusalsToSetIsReportedOnceAndTheTextIsNotTakenAsSeen) {
  Shared s;
  const std::string problem =
      "the clipboard could not be set: clipboard is in use by something else: another program holds it";
  s.desk->refuse_texts_when([](const std::string& text) -> std::optional<PalError> {
    if (text.starts_with("refused")) return busy;
    return std::nullopt;
  });
  EXPECT_EQ(s.sharing.apply("taken"), std::nullopt);
  EXPECT_EQ(s.sharing.apply("refused"), problem);
  for (const char* text : {"taken", "refused", "taken", "refused 2", "refused"}) {
    EXPECT_EQ(s.sharing.apply(text), std::nullopt) << text;
  }
  EXPECT_EQ(s.desk->set_texts(), std::vector<std::string>{"taken"});
  EXPECT_EQ(s.sharing.apply("taken too"), std::nullopt);
  EXPECT_EQ(s.sharing.apply("refused"), problem);

  s.desk->refuse_texts_when({});
  s.desk->copy("refused");
  EXPECT_EQ(s.next(), sent("refused"));
}

TEST(ClipboardSharing, WithoutPermissionNothingIsReadOrSetAndAGrantSendsTheCurrentText) {
  Shared s;
  s.desk->copy("seen");
  EXPECT_EQ(s.next(), sent("seen"));

  s.sharing.set_permitted(false);
  const auto reads = s.desk->reads();
  EXPECT_EQ(s.next(), nothing);
  EXPECT_EQ(s.sharing.apply("theirs"), std::nullopt);
  EXPECT_EQ(s.desk->reads(), reads);
  EXPECT_TRUE(s.desk->set_texts().empty());

  // Permitted again: the text seen before goes out, without waiting for the interval.
  s.desk->copy("seen");
  s.sharing.set_permitted(true);
  EXPECT_EQ(s.sharing.look(s.now), sent("seen"));
}

TEST(ClipboardSharing, ATextTooLongForTheOtherEndIsReportedOnceAndNeverSent) {
  Shared s;
  const std::string limit(1'048'576, 'x');
  const std::string huge(1'048'577, 'x');
  s.desk->copy(limit);
  EXPECT_EQ(s.next(), sent(limit));
  s.desk->copy(huge);
  const Look too_large =
      Look::Problem{"the clipboard text is too large to share (1,048,577 bytes; the limit is 1,048,576)"};
  EXPECT_EQ(s.next(), too_large);
  s.desk->copy(huge);  // the same text again: already reported
  EXPECT_EQ(s.next(), nothing);
  s.desk->copy("small");
  EXPECT_EQ(s.next(), sent("small"));
  s.desk->copy(huge);  // a new copy after something else: reported again
  EXPECT_EQ(s.next(), too_large);
}

TEST(ClipboardSharing, ADisabledSharingNeverDoesAnything) {
  Sharing sharing = Sharing::disabled();
  sharing.set_permitted(true);
  EXPECT_EQ(sharing.look(Clock::now()), nothing);
  EXPECT_EQ(sharing.apply("theirs"), std::nullopt);
  EXPECT_FALSE(sharing.has_clipboard());
}

}  // namespace
