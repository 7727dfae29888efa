// The viewer through the real relay program on loopback: the host half signs in to the relay with
// the relay's host client and is played by hand; the viewer asks for it by its twelve digits.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/permission_bits.hpp"
#include "harness.hpp"
#include "relay_process.hpp"
#include "scripted_host.hpp"
#include "tavrik-net/relay_client.hpp"
#include "tavrik-net/tcp.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrik_session::testing;
using tavrik_net::relay::testing::RelayProcess;
namespace relay = tavrik_net::relay;

using namespace tavrik_session::testing::bits;
const std::string relayed_path = "L9 relayed through a server, end to end encrypted";

class ThroughRelay : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef TAVRIK_RELAY_PROGRAM
    GTEST_SKIP() << "the relay program is not part of this build";
#else
    relay_ = std::make_unique<RelayProcess>(TAVRIK_RELAY_PROGRAM);
    ASSERT_FALSE(relay_->address().empty()) << "the relay program did not start listening";
#endif
  }

  // Signs in to the relay under the routing key of `digits`.
  std::optional<relay::HostControl> sign_in(std::uint64_t digits) {
    auto control =
        relay::HostControl::sign_in(relay_->address(), relay::routing_key(digits), {.timeout = 5s, .poll = 20ms});
    EXPECT_TRUE(control) << control.error().text();
    if (!control) return std::nullopt;
    // The relay answers before it files the sign-in; a request in between would not find it.
    EXPECT_TRUE(relay_->wait_for_line("signed in", 5s));
    return std::move(*control);
  }

  // Turns the control channel until the relay hands over a viewer.
  static std::unique_ptr<tavrik_net::transport::Transport> claim(relay::HostControl& control) {
    for (auto give_up = relay::Clock::now() + 10s; relay::Clock::now() < give_up;) {
      auto turned = control.turn();
      if (!turned) return nullptr;
      if (*turned) return std::move(**turned);
    }
    return nullptr;
  }

  ViewOptions through_relay(std::uint64_t target, std::string address = {}) {
    auto options = viewer_options(std::move(address));
    options.target = target;
    options.relays = {relay_->address()};
    return options;
  }

  std::unique_ptr<RelayProcess> relay_;
};

const std::uint64_t host_digits = test_identity(0x48)->device_id.short_id_number();

TEST_F(ThroughRelay, ReachesTheMachineByItsDigits) {
  auto control = sign_in(host_digits);
  ASSERT_TRUE(control);
  ViewerClient client = ViewerClient::connect(through_relay(host_digits));
  Watcher watcher(client);
  ScriptedHost host;
  ASSERT_TRUE(host.serve(claim(*control)));
  ASSERT_TRUE(host.let_in(Permissions{VIEW}));
  EXPECT_EQ(watcher.kinds_until<ViewEvent::Connected>(),
            (std::vector<std::size_t>{kind_of<ViewEvent::Dialing>(), kind_of<ViewEvent::TryingRelay>(),
                                      kind_of<ViewEvent::Secured>(), kind_of<ViewEvent::SignedIn>(),
                                      kind_of<ViewEvent::Connected>()}));
  client.disconnect();
  EXPECT_EQ(host.ended(), "the peer ended the session: Closed, the client ended the session");
}

TEST_F(ThroughRelay, AMachineThatSignedInUnderSomebodyElsesDigitsIsRefused) {
  auto control = sign_in(host_digits);
  ASSERT_TRUE(control);
  ViewerClient client = ViewerClient::connect(through_relay(host_digits));
  Watcher watcher(client);
  HostScript impostor;
  impostor.identity = test_identity(0x77);
  ScriptedHost host(impostor);
  ASSERT_TRUE(host.serve(claim(*control)));
  auto failed = watcher.next<ViewEvent::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, fmt::format("the machine that answered is {}, not {}, so it was not trusted with this "
                                      "session. Another machine may be using those digits at the relay.",
                                      impostor.identity->device_id.short_id(),
                                      test_identity(0x48)->device_id.short_id()));
  EXPECT_EQ(host.ended(), "the peer ended the session: Refused, you are not the machine this viewer asked for");
}

// The machine is reachable both ways: the real host answers directly, its stand-in through the
// relay. A direct connection that comes soon after the relayed one is taken instead, also at an
// address remembered rather than typed, whose secure handshake runs before it counts as come.
TEST_F(ThroughRelay, ADirectConnectionSoonAfterTheRelayedOneIsPreferred) {
  struct Case {
    bool remembered;
    bool direct_in_time;
  };
  for (const auto [remembered, direct_in_time] :
       {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(fmt::format("{} address, direct {}", remembered ? "remembered" : "typed",
                             direct_in_time ? "in time" : "too late"));
    TestHost direct(password_policy("right"));
    auto control = sign_in(host_digits);
    ASSERT_TRUE(control);
    auto claimed = std::make_shared<std::promise<void>>();
    auto relay_joined = claimed->get_future().share();
    auto options = through_relay(host_digits, direct.address().text());
    options.address_remembered = remembered;
    options.password = "right";
    options.tuning.direct_grace = 500ms;
    options.tuning.direct = [relay_joined, wait = direct_in_time ? 50ms : 1500ms](
                                std::string_view address, tavrik_session::view::Duration timeout)
        -> std::expected<tavrik_session::view::TransportBox, tavrik_net::NetError> {
      relay_joined.wait();
      std::this_thread::sleep_for(wait);
      return tavrik_net::tcp::connect(address, timeout);
    };
    ViewerClient client = ViewerClient::connect(std::move(options));
    Watcher watcher(client);
    auto transport = claim(*control);
    ASSERT_TRUE(transport);
    claimed->set_value();
    ScriptedHost stand_in;
    auto relayed = std::async(std::launch::async, [&] {
      auto served = stand_in.serve(std::move(transport));
      if (served) stand_in.let_in(Permissions{VIEW});
      return served.has_value();
    });
    auto secured = watcher.next<ViewEvent::Secured>();
    ASSERT_TRUE(secured);
    EXPECT_EQ(secured->peer.path, direct_in_time ? "L0 direct on the local network" : relayed_path);
    EXPECT_EQ(secured->peer.name, direct_in_time ? "test host" : "scripted host");
    EXPECT_TRUE(watcher.next<ViewEvent::Connected>());
    client.disconnect();
    EXPECT_EQ(relayed.get(), !direct_in_time) << "the relayed connection was not dropped";
  }
}

// An address remembered from an earlier session may answer as something else now: the relay
// itself (older histories kept a relayed session's relay address as the machine's), or another
// machine. Its connection is one attempt of the dial, not the end of it: the relay still answers.
TEST_F(ThroughRelay, ARememberedAddressWhereTheMachineIsNotLeavesTheRelayToAnswer) {
  for (const bool the_relay : {true, false}) {
    SCOPED_TRACE(the_relay ? "the relay's own address" : "another machine's");
    HostScript another;
    another.identity = test_identity(0x77);
    ScriptedHost elsewhere(another);
    auto answered = std::async(std::launch::async, [&] { return !the_relay && elsewhere.accept().has_value(); });
    auto control = sign_in(host_digits);
    ASSERT_TRUE(control);
    auto options = through_relay(host_digits, the_relay ? relay_->address() : elsewhere.address());
    options.address_remembered = true;
    options.expect = test_identity(0x48)->device_id;
    ViewerClient client = ViewerClient::connect(std::move(options));
    Watcher watcher(client);
    auto transport = claim(*control);
    ASSERT_TRUE(transport) << "the relay was never asked";
    ScriptedHost host;
    auto served = std::async(std::launch::async, [&] {
      return host.serve(std::move(transport)).has_value() && host.let_in(Permissions{VIEW});
    });
    auto connected = watcher.next<ViewEvent::Connected>(20s);
    std::string failed;
    for (const auto& event : watcher.skipped) {
      if (const auto* f = event.as<ViewEvent::Failed>()) failed = f->text;
    }
    ASSERT_TRUE(connected) << failed;
    EXPECT_EQ(connected->info.peer.path, relayed_path);
    client.disconnect();
    EXPECT_TRUE(served.get());
    EXPECT_FALSE(answered.get());
  }
}

}  // namespace
