// The keeping of a mapping on the real clock, on a thread of its own as the host runs it: the
// stop flag set by another thread ends it with the deletion.

#include <thread>

#include <gtest/gtest.h>

#include "support/udp_peer.hpp"
#include "tavrik-session/share/reachability.hpp"

namespace tavrik_session::share {
namespace {

using namespace std::chrono_literals;

TEST(KeepMapping, EndsWithTheDeletionWhenAnotherThreadStopsIt) {
  tavrik_net::testing::UdpPeer router;
  const tavrik_net::portmap::Mapping mapping{7200s, {127, 0, 0, 1}, 7707, 7707, tavrik_net::portmap::Protocol::NatPmp,
                                             std::nullopt};
  ReachabilityProbes probes;
  probes.local_addresses = [] { return std::vector<tavrik_net::ip::Address>{}; };
  probes.open_mapping = [](std::uint16_t, std::span<const tavrik_net::ip::Address>)
      -> std::expected<std::optional<tavrik_net::portmap::Mapping>, tavrik_net::NetError> {
    ADD_FAILURE() << "no renewal is due within the test";
    return std::nullopt;
  };
  probes.gateway_port = router.port();
  std::atomic<bool> stop{false};

  std::thread keeper([&] { keep_mapping(mapping, 7707, stop, probes); });
  stop = true;
  auto deletion = router.receive(5000ms);
  keeper.join();
  ASSERT_TRUE(deletion);
  EXPECT_EQ(deletion->bytes, tavrik_net::testing::hex("00 02 0000 1E1B 0000 00000000"));
}

}  // namespace
}  // namespace tavrik_session::share
