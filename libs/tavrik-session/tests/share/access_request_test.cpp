// A viewer that asks for more during its session: when the person at the host is asked, what the
// answer (or its absence) does to the grant, what the viewer and the console are told, one
// question at a time, and why a late answer never reaches the next session.

#include <thread>

#include <gtest/gtest.h>

#include "support/permission_bits.hpp"
#include "support/test_host.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_proto::session::Incoming;
using tavrik_session::share::PendingAccess;
using tavrik_session::share::ShareCommand;
using tavrik_session::share::ShareEvent;
using tavrik_session::share::ShareOptions;
using tavrik_session::testing::Control;
using tavrik_session::testing::password_policy;
using tavrik_session::testing::Permissions;
using tavrik_session::testing::ScriptedViewer;
using tavrik_session::testing::TestHost;
using tavrik_session::testing::test_identity;
using tavrik_session::testing::ViewerOptions;
using Clock = std::chrono::steady_clock;

using namespace tavrik_session::testing::bits;
const std::string administrator_note =
    "Administrator access was granted, but Tavrik on this computer is not running as an administrator, so windows "
    "that do will still ignore the keyboard and mouse. Close Tavrik and start it with \"Run as administrator\", "
    "then reconnect.";

// A host whose questions wait `minimum` when nobody is asked at sign-in (as with --yes), and
// which believes it runs as an administrator or not.
struct Host {
  explicit Host(bool ask = true, bool administrator = false, Permissions ceiling = Permissions{Permissions::ALL})
      : host(policy(ask, ceiling), [administrator](ShareOptions& o) {
          o.tuning.prompt_minimum = 200ms;
          o.tuning.administrator = [administrator] { return administrator; };
        }) {}
  static tavrik_session::policy::PolicyConfig policy(bool ask, Permissions ceiling) {
    auto c = password_policy("right");
    c.ask = ask;
    c.ceiling = ceiling;
    return c;
  }
  ScriptedViewer let_in(std::uint32_t want, std::uint8_t viewer = 0x51) {
    ViewerOptions options;
    options.identity = test_identity(viewer);
    auto v = tavrik_session::testing::let_in(host, "right", Permissions{want}, options);
    EXPECT_TRUE(v) << v.error();
    return std::move(*v);
  }
  // The question put to the console for a request the viewer sends now.
  std::optional<PendingAccess> ask(ScriptedViewer& viewer, std::uint32_t want, std::string reason = "please") {
    EXPECT_TRUE(viewer.link().send_control(Control::AccessRequest{Permissions{want}, std::move(reason)}));
    auto request = host.next<ShareEvent::AccessRequest>();
    if (!request) return std::nullopt;
    return request->request;
  }
  // Every event up to the console's copy of a chat line the viewer sends now: whatever the host
  // did for the viewer's earlier messages has been reported by then.
  std::vector<ShareEvent> events_until_mark(ScriptedViewer& viewer) {
    EXPECT_TRUE(viewer.link().send_control(Control::Chat{"mark"}));
    const auto before = host.skipped.size();
    EXPECT_TRUE(host.next<ShareEvent::Chat>());
    return {host.skipped.begin() + static_cast<std::ptrdiff_t>(before), host.skipped.end()};
  }

  TestHost host;
};

template <class Kind>
std::size_t count(const std::vector<ShareEvent>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.is<Kind>();
  return n;
}

// The console answers from a thread of its own, as it does.
void answer_from_console(const PendingAccess& pending, std::uint32_t bits) {
  std::thread([consent = pending.consent, bits] { consent.answer(Permissions{bits}); }).join();
}

TEST(MidSessionAccess, AnAnswerWidensTheGrantAndBothSidesAreTold) {
  struct Case {
    std::uint32_t want;
    bool administrator;  // this process runs as one
    std::uint32_t granted;
    bool note;
  };
  const Case cases[] = {
      {CLIPBOARD, false, VIEW | INPUT | CLIPBOARD, false},
      {ADMINISTRATOR, false, VIEW | INPUT | ADMINISTRATOR, true},
      {ADMINISTRATOR, true, VIEW | INPUT | ADMINISTRATOR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Host h(true, c.administrator);
    auto viewer = h.let_in(VIEW | INPUT);
    auto pending = h.ask(viewer, c.want, "to paste a password");
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->mid_session);
    EXPECT_EQ(pending->note, "to paste a password");
    EXPECT_EQ(pending->asked, Permissions{c.want});
    EXPECT_EQ(pending->offered, Permissions{c.want});
    EXPECT_EQ(pending->peer.name, "scripted viewer");

    answer_from_console(*pending, c.want);
    auto decision = viewer.next_control<Control::AccessDecision>();
    ASSERT_TRUE(decision);
    EXPECT_EQ(*decision, (Control::AccessDecision{Permissions{c.granted}, ""}));
    auto changed = h.host.next<ShareEvent::PermissionsChanged>();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->granted, Permissions{c.granted});
    EXPECT_EQ(h.host.handle().granted(), Permissions{c.granted});
    if (c.note) {
      auto note = h.host.next<ShareEvent::Note>();
      ASSERT_TRUE(note);
      EXPECT_EQ(note->text, administrator_note);
    }
  }
}

TEST(MidSessionAccess, NoAnswerOrANoLeavesTheGrantAsItWas) {
  enum class Reply { Silence, No, NobodyCanAnswer };
  const std::pair<Reply, std::string> cases[] = {
      {Reply::Silence, "that was declined"},
      {Reply::No, "that was declined"},
      {Reply::NobodyCanAnswer, "nobody at that computer could answer"},  // the console has nothing to read
  };
  for (const auto& [reply, detail] : cases) {
    SCOPED_TRACE(detail);
    Host h(/*ask=*/false);  // asking at sign-in is off, so a question waits the shortest time
    auto viewer = h.let_in(VIEW | INPUT);
    const auto asked_at = Clock::now();
    auto pending = h.ask(viewer, CLIPBOARD);
    ASSERT_TRUE(pending);
    EXPECT_GE(pending->deadline, asked_at + 200ms);
    if (reply == Reply::No) answer_from_console(*pending, 0);
    if (reply == Reply::NobodyCanAnswer) {
      EXPECT_TRUE(pending->consent.nobody_can_answer());
    }

    auto decision = viewer.next_control<Control::AccessDecision>();
    ASSERT_TRUE(decision);
    EXPECT_EQ(*decision, (Control::AccessDecision{Permissions{VIEW | INPUT}, detail}));
    auto changed = h.host.next<ShareEvent::PermissionsChanged>();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->granted, Permissions{VIEW | INPUT});
  }
}

TEST(MidSessionAccess, ARequestForNothingNewIsAnsweredAtOnceWithoutAsking) {
  struct Case {
    std::uint32_t want;
    Permissions ceiling;
  };
  const Case cases[] = {
      {VIEW, Permissions{Permissions::ALL}},         // already held
      {0, Permissions{Permissions::ALL}},            // nothing at all
      {FILES | INPUT, Permissions{VIEW | INPUT}},    // beyond the ceiling, or held
      {0x40 | VIEW, Permissions{Permissions::ALL}},  // a bit no permission has
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Host h(true, false, c.ceiling);
    auto viewer = h.let_in(VIEW | INPUT);
    ASSERT_TRUE(viewer.link().send_control(Control::AccessRequest{Permissions::from_wire(c.want), "more"}));
    auto decision = viewer.next_control<Control::AccessDecision>();
    ASSERT_TRUE(decision);
    EXPECT_EQ(*decision, (Control::AccessDecision{Permissions{VIEW | INPUT}, ""}));
    EXPECT_EQ(count<ShareEvent::AccessRequest>(h.events_until_mark(viewer)), 0u);
  }
}

TEST(MidSessionAccess, OneQuestionWaitsAtATimeAndFurtherRequestsAreAnsweredAtOnce) {
  Host h;
  auto viewer = h.let_in(VIEW);
  auto first = h.ask(viewer, CLIPBOARD);
  ASSERT_TRUE(first);

  ASSERT_TRUE(viewer.link().send_control(Control::AccessRequest{Permissions{FILES}, "and files"}));
  auto at_once = viewer.next_control<Control::AccessDecision>();
  ASSERT_TRUE(at_once);
  EXPECT_EQ(*at_once, (Control::AccessDecision{Permissions{VIEW},
                                               "another request is already waiting for an answer at that computer"}));
  EXPECT_EQ(count<ShareEvent::AccessRequest>(h.events_until_mark(viewer)), 0u);

  answer_from_console(*first, CLIPBOARD);
  auto decided = viewer.next_control<Control::AccessDecision>();
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->granted, Permissions{VIEW | CLIPBOARD});
  // Once the viewer has its answer it may ask again.
  auto again = h.ask(viewer, FILES);
  ASSERT_TRUE(again);
  answer_from_console(*again, 0);  // so that its thread does not outlive the test
  EXPECT_TRUE(viewer.next_control<Control::AccessDecision>());
}

TEST(MidSessionAccess, TheClipboardIsSentOnceItsPermissionIsGranted) {
  Host h;
  h.host.desk().copy("copied before");
  auto viewer = h.let_in(VIEW);
  auto pending = h.ask(viewer, CLIPBOARD);
  ASSERT_TRUE(pending);
  EXPECT_EQ(h.host.desk().reads(), 0u);
  answer_from_console(*pending, CLIPBOARD);
  auto text = viewer.next_message<Incoming::Clipboard>();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "copied before");
}

TEST(MidSessionAccess, AnAnswerThatComesAfterItsSessionEndedChangesNothing) {
  Host h;
  std::optional<PendingAccess> stale;
  {
    auto first = h.let_in(VIEW);
    stale = h.ask(first, CLIPBOARD);
    ASSERT_TRUE(stale);
  }  // the first viewer leaves with its question open
  ASSERT_TRUE(h.host.next<ShareEvent::Ended>());
  // The question is withdrawn as its session ends, so the console takes it off the screen long
  // before its deadline.
  EXPECT_EQ(stale->consent.wait_until(Clock::now() + 10s), std::nullopt);
  EXPECT_FALSE(stale->consent.open());
  auto second = h.let_in(VIEW, 0x52);

  answer_from_console(*stale, Permissions::ALL);
  // A question of the second session, answered after the stale one.
  auto pending = h.ask(second, CLIPBOARD);
  ASSERT_TRUE(pending);
  answer_from_console(*pending, CLIPBOARD);
  auto decision = second.next_control<Control::AccessDecision>();
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->granted, Permissions{VIEW | CLIPBOARD});
  // The first change the console hears of is the second session's: the stale answer told it
  // nothing either.
  auto changed = h.host.next<ShareEvent::PermissionsChanged>();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->granted, Permissions{VIEW | CLIPBOARD});
  EXPECT_EQ(h.host.handle().granted(), Permissions{VIEW | CLIPBOARD});
}

}  // namespace
