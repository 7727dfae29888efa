// Keeping a router mapping alive and giving it up, on a clock the test moves by hand, with the
// deletion caught by a fake router socket on loopback.

#include <gtest/gtest.h>

#include "support/udp_peer.hpp"
#include "tavrik-session/share/reachability.hpp"

namespace tavrik_session::share {
namespace {

using namespace std::chrono_literals;
using tavrik_net::ip::Address;
using tavrik_net::portmap::Mapping;
using tavrik_net::portmap::Protocol;
using tavrik_net::testing::UdpPeer;

const std::vector<Address> locals = {tavrik_net::ip::V4{192, 168, 1, 23}};

Mapping held(std::chrono::seconds lifetime, std::uint16_t external_port = 7707) {
  return Mapping{lifetime, {127, 0, 0, 1}, external_port, 7707, Protocol::Pcp, std::nullopt};
}

// Time passes only when the code under test sleeps; the stop flag is raised at a set moment.
struct Clock {
  std::chrono::milliseconds now{0};
  std::optional<std::chrono::milliseconds> stop_at;
  std::atomic<bool> stop{false};
  std::vector<std::chrono::milliseconds> renewals;  // when `open` was called again

  ReachabilityProbes probes(const UdpPeer& router, std::vector<std::optional<Mapping>> answers) {
    ReachabilityProbes p;
    p.local_addresses = [] { return locals; };
    p.sleep = [this](std::chrono::milliseconds d) {
      EXPECT_LE(d, 250ms);
      now += d;
      if (stop_at && now >= *stop_at) stop = true;
    };
    p.open_mapping = [this, answers = std::move(answers)](std::uint16_t port, std::span<const Address>) mutable
        -> std::expected<std::optional<Mapping>, tavrik_net::NetError> {
      EXPECT_EQ(port, 7707);
      auto index = renewals.size();
      renewals.push_back(now);
      return index < answers.size() ? answers[index] : std::nullopt;
    };
    p.gateway_port = router.port();
    return p;
  }
};

TEST(KeepMapping, RenewsAtHalfTheLifetimeAndDeletesWhatItHoldsLast) {
  struct Row {
    const char* name;
    Mapping first;
    std::vector<std::optional<Mapping>> renewals;  // the last one given is followed by none
    std::optional<std::chrono::milliseconds> stop_at;
    std::vector<std::chrono::milliseconds> expected_renewals;
    Mapping deleted;
  };
  const std::vector<Row> rows = {
      {"7200 s then 60 s, until a renewal fails", held(7200s), {held(60s, 40000)}, std::nullopt,
       {3600s, 3630s}, held(60s, 40000)},
      {"stopped after ten minutes", held(7200s), {}, 600s, {}, held(7200s)},
      {"a lifetime of one second is renewed once a second, not in a loop", held(1s), {held(1s), held(1s)},
       std::nullopt, {1s, 2s, 3s}, held(1s)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UdpPeer router;
    Clock clock;
    clock.stop_at = row.stop_at;
    keep_mapping(row.first, 7707, clock.stop, clock.probes(router, row.renewals));

    EXPECT_EQ(clock.renewals, row.expected_renewals);
    if (row.stop_at) {
      EXPECT_LE(clock.now, *row.stop_at + 250ms) << "deleted within a step of the stop";
    }
    auto deletion = router.receive(5000ms);
    ASSERT_TRUE(deletion);
    EXPECT_EQ(deletion->bytes, tavrik_net::portmap::deletion_request(row.deleted, locals));
    EXPECT_FALSE(router.receive(0ms)) << "exactly one deletion";
  }
}

}  // namespace
}  // namespace tavrik_session::share
