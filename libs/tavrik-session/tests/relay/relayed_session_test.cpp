// A whole host behind the real relay: a viewer that knows only its identifier reaches it through
// the relay and is let in, and the host signs out when it stops, even as the relay goes away.

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay_program.hpp"
#include "stranger.hpp"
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
using tavrik_session::testing::Stranger;
using tavrik_session::testing::TestHost;
using Clock = std::chrono::steady_clock;

constexpr std::string_view relayed_path = "L9 relayed through a server, end to end encrypted";

// A host on loopback signed in to `relay`, and the key a viewer asks the relay for it by.
struct RelayedHost {
  explicit RelayedHost(RelayProgram& relay)
      : host(password_policy("right"), [&](auto& o) {
          o.relays = {relay.address()};
          o.tuning.relay.poll = 50ms;
          o.tuning.relay_retry_step = 50ms;  // a pause of 1 s between registrations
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

// Joins through the relay, asking again while the answer is "not here" or "busy", and signs in;
// how long it took from the first request to the host's Connected, or the step that failed.
std::expected<Clock::duration, std::string> reach_and_sign_in(RelayProgram& program, RelayedHost& relayed,
                                                             Clock::duration give_up) {
  const auto start = Clock::now();
  std::string last;
  for (;;) {
    auto joined = relay::request(program.address(), relayed.key, 10s);
    if (joined) {
      auto viewer = ScriptedViewer::over(std::move(*joined));
      if (!viewer) return std::unexpected("secure handshake: " + viewer.error());
      auto result = viewer->sign_in_with_password("right", Permissions{Permissions::VIEW});
      if (!result || result->outcome != tavrik_proto::access::AuthOutcome::Granted) return std::unexpected("sign-in");
      if (!relayed.host.next<ShareEvent::Connected>()) return std::unexpected("no Connected at the host");
      return Clock::now() - start;
    }
    last = joined.error().text();
    if (Clock::now() - start > give_up) return std::unexpected("still refused: " + last);
    std::this_thread::sleep_for(100ms);  // a viewer asking again, not a wait for something
  }
}

// Somebody elsewhere signs in under the host's twelve digits and leaves. The relay lets the
// host's registration go and tells it, and the host takes its place back: a viewer reaches it.
TEST(RelayedSession, ARegistrationTakenOverByAStrangerIsTakenBack) {
  RelayProgram program;
  ASSERT_FALSE(program.address().empty()) << "the relay did not start";
  RelayedHost relayed(program);

  Stranger stranger(program.address());
  ASSERT_EQ(stranger.send(relay::Kind::Register, relayed.key), relay::RelayStatus::GoAhead);
  stranger.held();  // and gone

  auto failed = relayed.host.next<ShareEvent::RelayFailed>();
  ASSERT_TRUE(failed) << "the host was not told";
  EXPECT_EQ(failed->error, relay::taken_over_text);
  ASSERT_TRUE(relayed.host.next<ShareEvent::RelaySignedIn>()) << "the host did not sign in again";

  auto took = reach_and_sign_in(program, relayed, 30s);
  ASSERT_TRUE(took) << took.error();
  EXPECT_LT(*took, 30s);
}

// A stranger asks for the host again and again, keeping every pair it gets and saying nothing on
// it. It cannot keep the host to itself: a viewer elsewhere gets in well within 15 s.
TEST(RelayedSession, AStrangerHoldingSilentPairsCannotKeepAViewerOut) {
  RelayProgram program;
  ASSERT_FALSE(program.address().empty()) << "the relay did not start";
  RelayedHost relayed(program);

  std::atomic<bool> stop{false};
  std::promise<void> first_held;
  std::thread loop([&, address = program.address(), key = relayed.key] {
    Stranger stranger(address);
    std::vector<tavrik_base::Fd> held;
    while (!stop) {
      if (stranger.send(relay::Kind::Request, key) == relay::RelayStatus::GoAhead) {
        held.push_back(stranger.held());
        if (held.size() == 1) first_held.set_value();
      } else {
        std::this_thread::sleep_for(20ms);  // its pace, not a wait for anything
      }
    }
  });
  // It holds a pair before the viewer asks.
  EXPECT_EQ(first_held.get_future().wait_for(10s), std::future_status::ready);

  auto took = reach_and_sign_in(program, relayed, 15s);
  stop = true;
  loop.join();
  ASSERT_TRUE(took) << took.error();
  EXPECT_LT(*took, 15s);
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
