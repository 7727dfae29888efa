// `tavrik host` with a viewer that holds the tunnels permission and abuses it: it asks the host to
// open a connection towards a target that never answers, gives the request up at once, and does so
// again and again. The host holds no more threads and descriptors for it than its limit on
// forwarded connections allows, and turns the rest away.

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "private_network.hpp"
#include "spawn.hpp"
#include "support/hanging_target.hpp"
#include "support/scripted_viewer.hpp"
#include "support/test_host.hpp"
#include "tavrik-proto/tunnel.hpp"

namespace tavrik::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavrik_proto::tunnel::TunnelMessage;

constexpr const char* kPassword = "correct horse";
constexpr auto kPatience = 30s;
constexpr auto kChurn = 3s;
// What the host may hold above its idle self while the churn goes on: its 64 forwarded connections
// (dials included) and the session's own, with room to spare; unbounded before, it held hundreds
// of threads within a second.
constexpr std::size_t kMoreThreads = 100;
constexpr std::size_t kMoreDescriptors = 200;

class TunnelChurn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { no_network_ = enter_private_network(); }
  void SetUp() override {
    if (no_network_) GTEST_SKIP() << *no_network_;
  }

  static std::optional<std::string> no_network_;
  tavrik_session::testing::TempFolder home_;
};
std::optional<std::string> TunnelChurn::no_network_;

TEST_F(TunnelChurn, OpeningAndGivingUpAtOnceHoldsTheHostToItsLimit) {
  Child host(TAVRIK_PROGRAM, Launch{.args = {"host", "--data-dir", (home_.path() / "host").string(), "--no-relays",
                                             "--bind", "127.0.0.1:0", "--password", kPassword},
                                    .env = {{"COMPUTERNAME", "churn test"}, {"HOME", home_.path().string()}}});
  ASSERT_TRUE(host.wait_for("waiting for a peer ...\n", kPatience)) << host.out() << host.err();
  const std::string label = "  listening on   ";
  const auto at = host.out().find(label) + label.size();
  const auto address = tavrik_base::SocketAddress::parse(host.out().substr(at, host.out().find('\n', at) - at));
  ASSERT_TRUE(address) << host.out();
  const std::size_t idle_threads = threads_of(host.pid()), idle_descriptors = descriptors_of(host.pid());

  tavrik_session::testing::HangingTarget target;
  auto viewer = tavrik_session::testing::ScriptedViewer::connect(*address);
  ASSERT_TRUE(viewer) << viewer.error();
  using tavrik_proto::access::Permissions;
  auto result = viewer->sign_in_with_password(kPassword, Permissions{Permissions::VIEW | Permissions::TUNNELS});
  ASSERT_TRUE(result && result->outcome == tavrik_proto::access::AuthOutcome::Granted) << host.out();

  std::size_t most_threads = 0, most_descriptors = 0, refused = 0;
  bool ended = false;
  // Counts the host's refusals among what has arrived, waiting up to `wait` for the first message.
  const auto take_answers = [&](Clock::duration wait) {
    while (auto event = viewer->link().next_event(std::exchange(wait, Clock::duration::zero()))) {
      auto* received = event->as<tavrik_net::link::LinkEvent::Received>();
      if (!received) {
        ended = true;
        return;
      }
      if (auto* t = received->message.as<tavrik_proto::session::Incoming::Tunnel>()) {
        auto m = tavrik_proto::tunnel::decode_tunnel(t->id, t->kind, std::move(t->payload));
        if (m && *m == TunnelMessage(TunnelMessage::Failed{"too many forwarded connections are already open"})) {
          ++refused;
        }
      }
    }
  };
  const auto send = [&](std::uint16_t id, TunnelMessage message) {
    auto frame = tavrik_proto::tunnel::frame_tunnel(id, std::move(message));
    return frame && viewer->link().send(std::move(*frame));
  };

  // Past the limit first, whatever the pace of this machine: dials towards the target hang, so
  // the 65th of these is turned away.
  constexpr std::uint16_t kHeld = 72;
  for (std::uint16_t id = 0; id < kHeld; ++id) {
    ASSERT_TRUE(send(id, TunnelMessage::Open{"127.0.0.1", target.port})) << host.out();
  }
  for (const auto give_up = Clock::now() + kPatience; refused == 0 && !ended && Clock::now() < give_up;) {
    take_answers(250ms);
  }
  ASSERT_FALSE(ended) << "the session ended: " << host.out();
  EXPECT_GT(refused, 0u) << "requests beyond the limit are turned away";
  for (std::uint16_t id = 0; id < kHeld; ++id) ASSERT_TRUE(send(id, TunnelMessage::Close{})) << host.out();

  // Then the churn: each request given up at once.
  std::uint16_t id = kHeld;
  const auto until = Clock::now() + kChurn;
  while (Clock::now() < until) {
    for (int i = 0; i < 64; ++i, id = static_cast<std::uint16_t>(kHeld + (id + 1 - kHeld) % 60'000)) {
      ASSERT_TRUE(send(id, TunnelMessage::Open{"127.0.0.1", target.port}) && send(id, TunnelMessage::Close{}))
          << host.out();
    }
    take_answers(Clock::duration::zero());
    ASSERT_FALSE(ended) << "the session ended: " << host.out();
    most_threads = std::max(most_threads, threads_of(host.pid()));
    most_descriptors = std::max(most_descriptors, descriptors_of(host.pid()));
  }
  EXPECT_LE(most_threads, idle_threads + kMoreThreads) << "idle " << idle_threads;
  EXPECT_LE(most_descriptors, idle_descriptors + kMoreDescriptors) << "idle " << idle_descriptors;
}

}  // namespace
}  // namespace tavrik::testing
