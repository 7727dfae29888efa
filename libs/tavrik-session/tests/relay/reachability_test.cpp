// How a running host reports its reachability from another network, with the router and the
// public servers it would ask replaced through its options by stand-ins on loopback.

#include <atomic>

#include <gtest/gtest.h>

#include "support/test_host.hpp"
#include "support/udp_peer.hpp"

namespace {

using namespace std::chrono_literals;
namespace portmap = tavrik_net::portmap;
using tavrik_session::share::ReachabilityProbes;
using tavrik_session::share::ShareEvent;
using tavrik_session::testing::password_policy;
using tavrik_session::testing::TestHost;
using Opened = std::expected<std::optional<portmap::Mapping>, tavrik_net::NetError>;

// Probes that count every question put to the outside world and answer none of them.
struct Counted {
  // Shared, so every lambda that probes() builds adds to one counter that the test can still read
  // after the host is gone.
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);

  // Each probe counts the call and answers with nothing: no mapping, no discovered address and no
  // local addresses.
  ReachabilityProbes probes() const {
    ReachabilityProbes p;
    p.open_mapping = [asked = asked](std::uint16_t, std::span<const tavrik_net::ip::Address>) -> Opened {
      asked->fetch_add(1);
      return std::nullopt;
    };
    p.discover = [asked = asked](std::uint16_t) -> std::optional<tavrik_net::tcp::SocketAddress> {
      asked->fetch_add(1);
      return std::nullopt;
    };
    p.local_addresses = [asked = asked] {
      asked->fetch_add(1);
      return std::vector<tavrik_net::ip::Address>{};
    };
    return p;
  }
};

TEST(HostReachability, WithBothSwitchesOffNothingIsAskedAndTheUserIsWarned) {
  Counted counted;
  {
    // The host lives only in this block, so the count below is read after it has been destroyed.
    TestHost host(password_policy("right"), [&](auto& o) { o.tuning.reachability = counted.probes(); });
    auto reported = host.next<ShareEvent::Reachability>();
    ASSERT_TRUE(reported);
    EXPECT_TRUE(reported->warn);
    EXPECT_FALSE(reported->address);
    EXPECT_TRUE(reported->text.starts_with("This machine cannot work out how it looks from outside, and"));
  }
  // Neither map_port nor find_address was set, and none of the three probes was called at all.
  EXPECT_EQ(counted.asked->load(), 0);
}

TEST(HostReachability, ARouterMappingIsReportedAndGivenUpWhenTheHostStops) {
  tavrik_net::testing::UdpPeer router;
  std::uint16_t listening = 0;
  const auto outside = tavrik_net::ip::V4{203, 0, 113, 7};
  Counted stun;
  TestHost host(password_policy("right"), [&](auto& o) {
    o.map_port = true;
    o.find_address = true;
    o.tuning.reachability = stun.probes();
    // Local addresses, gateway port and open_mapping are replaced after probes(), so only discover
    // still counts into stun.asked.
    o.tuning.reachability.local_addresses = [] { return std::vector<tavrik_net::ip::Address>{}; };
    o.tuning.reachability.gateway_port = router.port();
    o.tuning.reachability.open_mapping = [&listening, outside](std::uint16_t port,
                                                               std::span<const tavrik_net::ip::Address>) -> Opened {
      listening = port;
      return portmap::Mapping{7200s, {127, 0, 0, 1}, 40000, port, portmap::Protocol::NatPmp, outside};
    };
  });
  auto reported = host.next<ShareEvent::Reachability>();
  ASSERT_TRUE(reported);
  EXPECT_EQ(listening, host.address().port());
  EXPECT_FALSE(reported->warn);
  EXPECT_EQ(reported->address, "203.0.113.7:40000");
  EXPECT_TRUE(reported->text.starts_with("Reachable from anywhere.")) << reported->text;
  EXPECT_EQ(stun.asked->load(), 0) << "the router named the outside address";

  host.stop();
  auto deletion = router.receive(5000ms);
  ASSERT_TRUE(deletion) << "the mapping was not given up";
  // The port is split big-endian: for 7707, which is 0x1E1B, the high byte is 0x1E and the low
  // byte is 0x1B.
  const std::uint8_t port_high = static_cast<std::uint8_t>(listening >> 8);
  const std::uint8_t port_low = static_cast<std::uint8_t>(listening & 0xff);
  EXPECT_EQ(deletion->bytes, (tavrik_net::testing::Bytes{0, 2, 0, 0, port_high, port_low, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
