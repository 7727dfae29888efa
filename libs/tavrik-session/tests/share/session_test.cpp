// A let-in session from the host's side: what it announces, how it ends, and what it leaves
// behind (the counters, the command slot, the history line).

#include <gtest/gtest.h>

#include "support/permission_bits.hpp"
#include "support/test_host.hpp"
#include "tavrik-base/os_error.hpp"
#include "tavrik-base/thread.hpp"
#include "tavrik-session/history.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_session::share::ShareCommand;
using tavrik_session::share::ShareEvent;
using tavrik_session::testing::Control;
using tavrik_session::testing::password_policy;
using tavrik_session::testing::Permissions;
using tavrik_session::testing::test_identity;
using tavrik_session::testing::TestHost;

using namespace tavrik_session::testing::bits;

TEST(HostSession, APeerThatLeavesEndsItsSessionAndLeavesOneHistoryLine) {
  TestHost host(password_policy("right"));
  // Before any peer is connected, a command finds no session to carry it.
  EXPECT_EQ(host.handle().command(ShareCommand::Say{"too early"}).error(), "nobody is connected");
  {
    auto viewer = host.connect();
    ASSERT_TRUE(viewer) << viewer.error();
    ASSERT_EQ(viewer->sign_in_with_password("right", Permissions{VIEW_INPUT})->outcome,
              tavrik_proto::access::AuthOutcome::Granted);
    // Once the viewer is granted, the host sends it the displays control; the single display
    // listed is the host handle's own and is marked primary.
    auto displays = viewer->next_control<Control::Displays>();
    ASSERT_TRUE(displays);
    ASSERT_EQ(displays->displays.size(), 1u);
    EXPECT_EQ(displays->displays[0].id, host.handle().display().id);
    EXPECT_TRUE(displays->displays[0].is_primary);

    ASSERT_TRUE(host.next<ShareEvent::Connected>());
    // The live counter is set only while a let-in session runs.
    EXPECT_TRUE(host.handle().counters().live.load());
    EXPECT_EQ(host.handle().granted(), Permissions{VIEW_INPUT});
    // Say succeeds here because a peer is connected; the same command fails both before and after.
    EXPECT_TRUE(host.handle().command(ShareCommand::Say{"hello"}));
  }  // the viewer says goodbye

  auto ended = host.next<ShareEvent::Ended>();
  ASSERT_TRUE(ended);
  // No reason is given because the viewer ended the session normally.
  EXPECT_FALSE(ended->reason);
  EXPECT_GT(ended->counters.bytes_out, 0u);
  EXPECT_EQ(ended->counters.sessions_let_in, 0u);  // counted by the server once the session is over
  // The Waiting event after Ended shows the server has finished with the session, so its counters
  // and grant are settled when checked below.
  ASSERT_TRUE(host.next<ShareEvent::Waiting>());
  EXPECT_FALSE(host.handle().counters().live.load());
  EXPECT_EQ(host.handle().counters().sessions_let_in.load(), 1u);
  // The granted permissions drop back to none once the session is over.
  EXPECT_EQ(host.handle().granted(), Permissions{});
  EXPECT_EQ(host.handle().command(ShareCommand::Say{"too late"}).error(), "nobody is connected");

  // Exactly one history line is written per let-in session, read back from the file the host was
  // given.
  auto lines = tavrik_session::history::read(host.history_path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].way, tavrik_session::history::Way::In);
  EXPECT_EQ(lines[0].identifier, test_identity(0x51)->device_id.short_id());  // the scripted viewer's own
  EXPECT_EQ(lines[0].machine, "scripted viewer");
  // The path text names the route the viewer came by, here a direct connection on the local
  // network.
  EXPECT_EQ(lines[0].path, "L0 direct on the local network");
  EXPECT_EQ(lines[0].permissions, Permissions{VIEW_INPUT});
  EXPECT_EQ(lines[0].ending, tavrik_session::history::Ending::Ended);
}

TEST(HostSession, DroppingTheHandleMidSessionSaysGoodbyeAndStillWritesHistory) {
  TestHost host(password_policy("right"));
  auto viewer = host.connect();
  ASSERT_TRUE(viewer) << viewer.error();
  ASSERT_TRUE(viewer->sign_in_with_password("right", Permissions{VIEW_INPUT}));
  ASSERT_TRUE(host.next<ShareEvent::Connected>());
  // Stopping mid-session makes the host close with its own reason, and the history line is still
  // written.
  host.stop();
  EXPECT_EQ(viewer->ended(), "the peer ended the session: Closed, the host ended the session");
  EXPECT_EQ(tavrik_session::history::read(host.history_path()).size(), 1u);
}

TEST(HostSession, AnInputThreadThatCannotStartLeavesNoSessionBehind) {
  TestHost host(password_policy("right"));
  auto viewer = host.connect();
  ASSERT_TRUE(viewer) << viewer.error();
  ASSERT_TRUE(viewer->challenge());
  // Every thread of this process that serves the peer is running by now: the next one to start
  // is the session's input thread.
  tavrik_base::testing::fail_next_spawns(1);
  // The request and proof are made by hand instead of with sign_in_with_password, so that the
  // spawn failure set just above lands on the session's input thread.
  auto result = viewer->request(tavrik_proto::access::AuthMethod::Password, Permissions{VIEW_INPUT},
                                viewer->proof("right"));
  ASSERT_TRUE(result);
  // Granted reaches the viewer before the session's thread fails to start; the host then closes
  // with its own reason.
  EXPECT_EQ(result->outcome, tavrik_proto::access::AuthOutcome::Granted);
  EXPECT_EQ(viewer->ended(), "the peer ended the session: Closed, the host could not start the session");

  auto refused = host.next<ShareEvent::Refused>();
  ASSERT_TRUE(refused);
  // The host reports the failure as a refusal carrying EAGAIN's OS text and no peer.
  EXPECT_EQ(refused->reason, tavrik_base::os_error_text(EAGAIN));
  EXPECT_FALSE(refused->peer);
  ASSERT_TRUE(host.next<ShareEvent::Waiting>());
  // skipped holds the events passed over while waiting for Waiting; none of them is Ended, because
  // no session was ever started.
  for (const auto& e : host.skipped) EXPECT_FALSE(e.is<ShareEvent::Ended>());
  EXPECT_FALSE(host.handle().counters().live.load());
  EXPECT_EQ(host.handle().command(ShareCommand::Say{"anyone?"}).error(), "nobody is connected");
  EXPECT_EQ(host.handle().granted(), Permissions{});
}

TEST(HostSession, WithHistoryOffNothingIsWritten) {
  // Resetting the history option turns history off, so no file should appear at history_path.
  TestHost host(password_policy("right"), [](auto& o) { o.history.reset(); });
  {
    auto viewer = host.connect();
    ASSERT_TRUE(viewer) << viewer.error();
    ASSERT_TRUE(viewer->sign_in_with_password("right", Permissions{VIEW_INPUT}));
  }
  ASSERT_TRUE(host.next<ShareEvent::Ended>());
  EXPECT_FALSE(std::filesystem::exists(host.history_path()));
}

TEST(HostSession, ALateAnswerForAnEndedSessionDoesNotWidenTheNextOne) {
  TestHost host(password_policy("right"));
  std::optional<tavrik_session::share::SessionGrant> first_grant;
  {
    auto first = host.connect();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->sign_in_with_password("right", Permissions{Permissions::VIEW}));
    ASSERT_TRUE(host.next<ShareEvent::Connected>());
    first_grant = host.handle().session_grant();  // what a question asked during it holds
  }
  ASSERT_TRUE(host.next<ShareEvent::Ended>());
  tavrik_session::testing::ViewerOptions another;
  another.identity = test_identity(0x52);
  auto second = host.connect(another);
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(second->sign_in_with_password("right", Permissions{Permissions::VIEW}));
  ASSERT_TRUE(host.next<ShareEvent::Connected>());

  // The person at the host answers the first peer's question only now.
  EXPECT_EQ(first_grant->widen(Permissions{Permissions::ALL}), std::nullopt);
  EXPECT_EQ(host.handle().granted(), Permissions{Permissions::VIEW});
  // Only the live session's grant widens, here from view to view plus clipboard.
  EXPECT_EQ(host.handle().session_grant().widen(Permissions{Permissions::CLIPBOARD}),
            Permissions{Permissions::VIEW | Permissions::CLIPBOARD});
}

}  // namespace
