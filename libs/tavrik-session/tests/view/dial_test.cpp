// Reaching the other machine: what the owner is told when nothing answers, and which connection
// is used when the direct dial and a relay both answer. The dialers stand in for the network
// where a test needs a relay or a time it can steer.

#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "harness.hpp"
#include "scripted_host.hpp"
#include "tavrik-net/tcp.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrik_session::testing;
using tavrik_net::NetError;
using tavrik_session::view::Duration;
using tavrik_session::view::TransportBox;
using Dialled = std::expected<TransportBox, NetError>;

// A port on 127.0.0.1 where nothing listens.
std::string closed_port() {
  auto [socket, address] = listen_on_loopback();
  return address.text();  // the socket closes here
}

// The text the owner is given when the dial fails.
std::string dial_failure(ViewOptions options) {
  ViewerClient client = ViewerClient::connect(std::move(options));
  Watcher watcher(client);
  auto failed = watcher.next<ViewEvent::Failed>(30s);
  return failed ? failed->text : "(no failure)";
}

TEST(Dial, FailuresAreToldInPlainWords) {
  const auto refused = closed_port();
  // A label longer than names may have: the resolver refuses it itself, so no query leaves the
  // machine.
  const std::string unknown = std::string(70, 'a') + ".invalid";
  // A listener whose backlog is full takes no more connections: the next connect times out.
  auto [full, full_address] = listen_on_loopback();
  ::listen(full.get(), 0);
  std::vector<tavrik_net::tcp::Socket> queued;
  for (int i = 0; i < 4; ++i) {
    if (auto s = tavrik_net::tcp::connect_socket(full_address, 200ms)) queued.push_back(std::move(*s));
  }

  struct Case {
    std::string address;
    tavrik_session::view::DirectDialer dialer;
    std::string expected;
  };
  const Case cases[] = {
      {refused, {},
       refused + " answered but nothing is sharing a screen there.\nCheck that the other machine has started sharing, "
                 "and that the port matches."},
      {unknown, {}, unknown + " is not a name this machine can look up.\nAn address looks like 192.168.1.50:7707."},
      {full_address.text(), {},
       full_address.text() +
           " did not answer.\nCheck the address, and check that a firewall is not blocking the connection."},
      {"odd.example:1",
       [](std::string_view, Duration) -> Dialled { return std::unexpected(NetError::message("the cable is out")); },
       "could not connect to odd.example:1: the cable is out"},
  };
  for (const auto& c : cases) {
    auto options = viewer_options(c.address);
    options.connect_timeout = 300ms;
    options.tuning.direct = c.dialer;
    EXPECT_EQ(dial_failure(std::move(options)), c.expected);
  }
}

TEST(Dial, WithATargetEveryAttemptIsListed) {
  auto options = viewer_options("127.0.0.1:9");
  options.target = 123'456'789'012u;
  options.relays = {"relay.one:7708", "relay.two:7708"};
  options.tuning.direct = [](std::string_view, Duration) -> Dialled {
    return std::unexpected(NetError::unreachable("127.0.0.1:9", "Connection refused"));
  };
  options.tuning.relay = [](std::string_view relay, const auto&, Duration) -> Dialled {
    return std::unexpected(NetError::unreachable(std::string(relay), "that machine is not signed in"));
  };
  ViewerClient client = ViewerClient::connect(std::move(options));
  Watcher watcher(client);
  auto failed = watcher.next<ViewEvent::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text,
            "could not reach that machine. Tried directly: cannot reach 127.0.0.1:9: Connection refused; through "
            "relay.one:7708: cannot reach relay.one:7708: that machine is not signed in; through relay.two:7708: "
            "cannot reach relay.two:7708: that machine is not signed in.");
  std::vector<std::string> tried;
  for (const auto& event : watcher.skipped) {
    if (const auto* t = event.as<ViewEvent::TryingRelay>()) tried.push_back(t->relay);
  }
  EXPECT_EQ(tried, (std::vector<std::string>{"relay.one:7708", "relay.two:7708"}));
}

// Two hosts with one identity stand for one machine reached two ways (the direct one is never
// dialled here); their names tell which way the session took.
struct TwoWays {
  TwoWays() : direct(named("direct")), relayed(named("relayed")) {}
  static HostScript named(std::string name) {
    HostScript s;
    s.name = std::move(name);
    return s;
  }

  // The name of the host the viewer signed in to; the other one's connection is dropped.
  std::string used(ViewOptions options) {
    options.target = test_identity(0x48)->device_id.short_id_number();
    options.relays = {"relay:7708"};
    auto via_relay = std::async(std::launch::async, [&] { return relayed.accept(); });
    ViewerClient client = ViewerClient::connect(std::move(options));
    Watcher watcher(client);
    auto secured = watcher.next<ViewEvent::Secured>();
    client.disconnect();
    via_relay.wait();
    return secured ? secured->peer.name : "(none)";
  }

  ScriptedHost direct;
  ScriptedHost relayed;
};

// Which way wins when the direct dial comes soon or late after the relay is the relay test's; here,
// a relay that joins after the direct dial failed is taken at once, and one that joins first waits
// for a direct dial that then fails.
TEST(Dial, ARelayedConnectionIsTakenOnceTheDirectDialFailed) {
  for (const bool direct_fails_first : {true, false}) {
    SCOPED_TRACE(direct_fails_first ? "direct failed before the relay joined" : "direct failed after");
    TwoWays ways;
    auto joined = std::make_shared<std::promise<void>>();
    auto relay_joined = joined->get_future().share();
    auto options = viewer_options(ways.direct.address());
    // The grace is longer than the test: only the direct failure can end the wait.
    options.tuning.direct_grace = 60s;
    options.tuning.relay = [joined, direct_fails_first, address = ways.relayed.address()](
                               std::string_view, const auto&, Duration timeout) -> Dialled {
      if (direct_fails_first) std::this_thread::sleep_for(100ms);
      auto transport = tavrik_net::tcp::connect(address, timeout);
      joined->set_value();
      return transport;
    };
    options.tuning.direct = [relay_joined, direct_fails_first](std::string_view, Duration) -> Dialled {
      if (!direct_fails_first) {
        relay_joined.wait();
        std::this_thread::sleep_for(100ms);
      }
      return std::unexpected(NetError::message("no route"));
    };
    EXPECT_EQ(ways.used(std::move(options)), "relayed");
  }
}

// An address remembered from an earlier session, where something else answers now, is one attempt
// among the others: when the relays fail too, the failure names each. Something that takes the
// connection and says nothing (a relay does) is named as such; another machine is refused by its
// key.
TEST(Dial, ARememberedAddressThatFailsTheHandshakeIsOneAttemptAmongOthers) {
  auto [silent, silent_address] = listen_on_loopback();  // the system takes the connection; nobody reads
  HostScript another;
  another.identity = test_identity(0x77);
  ScriptedHost elsewhere(another);
  const auto machine = test_identity(0x48)->device_id;
  struct Case {
    std::string address;
    std::string direct_error;
  };
  const Case cases[] = {
      {silent_address.text(), silent_address.text() + ", where it was last reached, accepted the connection but "
                                                      "never completed the secure handshake within 0.3 s"},
      {elsewhere.address(),
       fmt::format("this is not the machine you asked for. You asked for {}, and the machine that answered is {}. "
                   "Either the address now belongs to a different computer, or something is impersonating it.",
                   machine.short_id(), another.identity->device_id.short_id())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const bool answers = c.address == elsewhere.address();
    auto answered = std::async(std::launch::async, [&] { return answers && elsewhere.accept().has_value(); });
    auto options = viewer_options(c.address);
    options.address_remembered = true;
    options.expect = machine;
    options.target = machine.short_id_number();
    options.relays = {"relay.one:7708"};
    options.connect_timeout = 300ms;
    options.tuning.handshake_floor = 300ms;
    options.tuning.relay = [](std::string_view relay, const auto&, Duration) -> Dialled {
      return std::unexpected(NetError::unreachable(std::string(relay), "that machine is not signed in"));
    };
    EXPECT_EQ(dial_failure(std::move(options)),
              "could not reach that machine. Tried directly: " + c.direct_error +
                  "; through relay.one:7708: cannot reach relay.one:7708: that machine is not signed in.");
    EXPECT_FALSE(answered.get());
  }
}

}  // namespace
