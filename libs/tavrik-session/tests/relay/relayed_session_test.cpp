// A whole host behind the real relay: a viewer that knows only its identifier reaches it through
// the relay and is let in, and the host signs out when it stops, even as the relay goes away.

#include <future>

#include <gtest/gtest.h>

#include "relay_program.hpp"
#include "support/test_host.hpp"
#include "tavrik-session/history.hpp"

namespace {

using namespace std::chrono_literals;
namespace relay = tavrik_net::relay;
using tavrik_session::share::ShareEvent;
using tavrik_session::testing::password_policy;
using tavrik_session::testing::Permissions;
using tavrik_session::testing::RelayProgram;
using tavrik_session::testing::ScriptedViewer;
using tavrik_session::testing::TestHost;

constexpr std::string_view relayed_path = "L9 relayed through a server, end to end encrypted";

// A host on loopback signed in to `relay`, and the key a viewer asks the relay for it by.
struct RelayedHost {
  explicit RelayedHost(RelayProgram& relay)
      : host(password_policy("right"), [&](auto& o) {
          o.relays = {relay.address()};
          o.tuning.relay.poll = 50ms;
          key = relay::routing_key(o.identity->device_id);
        }) {
    auto signed_in = host.next<ShareEvent::RelaySignedIn>();
    EXPECT_EQ(signed_in ? signed_in->relay : "", relay.address());
    // The relay files a sign-in just after it answers it; a viewer asking sooner is not matched.
    EXPECT_TRUE(relay.saw("signed in"));
  }

  relay::RoutingKey key{};
  TestHost host;
};

TEST(RelayedSession, AViewerReachesTheHostByItsIdentifierThroughTheRelayAndIsLetIn) {
  RelayProgram program;
  ASSERT_FALSE(program.address().empty()) << "the relay did not start";
  RelayedHost relayed(program);
  auto& host = relayed.host;

  {
    auto joined = relay::request(program.address(), relayed.key, 10s);
    ASSERT_TRUE(joined) << joined.error().text();
    auto viewer = ScriptedViewer::over(std::move(*joined));
    ASSERT_TRUE(viewer) << viewer.error();
    EXPECT_EQ(viewer->link().route(), tavrik_net::transport::Route::RelayServer);
    auto result = viewer->sign_in_with_password("right", Permissions{Permissions::VIEW});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->outcome, tavrik_proto::access::AuthOutcome::Granted) << result->detail;

    auto connected = host.next<ShareEvent::Connected>();
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->peer.path, relayed_path);
    EXPECT_EQ(connected->peer.address, program.address());  // the host dialled the relay back
    EXPECT_EQ(connected->peer.words, viewer->words());
  }  // the viewer leaves
  ASSERT_TRUE(host.next<ShareEvent::Ended>());

  // The relay carries the machine, so the report does not ask the user to do anything.
  bool reported = false;
  for (const auto& event : host.skipped) {
    if (const auto* r = event.as<ShareEvent::Reachability>()) {
      reported = true;
      EXPECT_FALSE(r->warn) << r->text;
    }
    EXPECT_FALSE(event.is<ShareEvent::RelayFailed>());
  }
  EXPECT_TRUE(reported);
  auto lines = tavrik_session::history::read(host.history_path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].path, relayed_path);

  host.stop();
  EXPECT_TRUE(program.saw("signed out")) << "the registration ended with the server";
}

TEST(RelayedSession, TheRelayGoingAwayAsTheHostStopsEndsCleanly) {
  RelayProgram program;
  ASSERT_FALSE(program.address().empty()) << "the relay did not start";
  RelayedHost relayed(program);
  auto crash = std::async(std::launch::async, [&] { program.crash(); });
  relayed.host.stop();
  crash.get();
}

}  // namespace
