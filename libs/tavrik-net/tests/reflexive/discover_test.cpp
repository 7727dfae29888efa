// Discovery against fake STUN servers on loopback, each answering by a rule of its own.

#include <gtest/gtest.h>

#include "reflexive/answers.hpp"
#include "reflexive/free_port.hpp"

namespace tavrik_net::reflexive {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using tavrik_net::testing::Datagram;
using tavrik_net::testing::UdpPeer;

// Bytes 8 to 19 of a STUN header; a datagram shorter than a 20-byte header gives a
// value-initialised id.
TransactionId id_of(const Datagram& request) {
  TransactionId id{};
  if (request.bytes.size() >= 20) std::copy_n(request.bytes.begin() + 8, id.size(), id.begin());
  return id;
}

// What a server answers to one request.
using Rule = std::function<std::optional<Bytes>(const Datagram&)>;

// Tells the asker where its datagram came from.
std::optional<Bytes> reports_source(const Datagram& request) {
  // Family 1 (IPv4), then the source port and address. sin_port is in network order, so it is
  // turned to host order for put_be16; sin_addr is already in network order and is copied as is.
  Bytes value = hex("00 01");
  tavrik_base::put_be16(value, ntohs(request.from.sin_port));
  tavrik_base::put_bytes(value, &request.from.sin_addr, 4);
  return answer(id_of(request), {attribute(0x0001, value)});
}

// One loopback peer per rule, listed in asking.servers in the same order.
struct Servers {
  std::vector<std::unique_ptr<UdpPeer>> peers;
  Asking asking;

  // Any servers an Asking starts with are cleared, so only these peers are asked, each given wait
  // to answer.
  explicit Servers(const std::vector<Rule>& rules, transport::Duration wait = answer_wait) {
    asking.servers.clear();
    asking.wait = wait;
    for (const auto& rule : rules) {
      auto& peer = peers.emplace_back(std::make_unique<UdpPeer>());
      // The rule is captured by value, so the peer keeps its own copy.
      peer->serve([rule](const Datagram& got, std::size_t) { return rule(got); });
      asking.servers.push_back(fmt::format("127.0.0.1:{}", peer->port()));
    }
  }
  // Stops that peer before returning what it received.
  std::vector<Datagram> seen(std::size_t server) {
    peers[server]->stop();
    return peers[server]->received();
  }
};

// Peers 0 to 2 fail in turn (silence, a transaction id with its first byte flipped, an error
// response 0x0111), peer 3 answers properly, and peer 4 must never be asked.
TEST(Discover, AsksEachServerInTurnUntilOneAnswersProperly) {
  const std::vector<Rule> rules = {
      [](const Datagram&) { return std::nullopt; },
      [](const Datagram& request) {
        auto other = id_of(request);
        other[0] ^= 1;
        return answer(other, {xor_golden()});
      },
      [](const Datagram& request) { return answer(id_of(request), {xor_golden()}, 0x0111); },
      reports_source,
      reports_source,
  };
  // 300 ms keeps the wait on the silent peer short.
  Servers servers(rules, 300ms);
  // A server text without a port goes first and must not end the search.
  servers.asking.servers.insert(servers.asking.servers.begin(), "no port here");
  const auto port = free_udp_port();

  auto found = discover_with(port, servers.asking);
  ASSERT_TRUE(found);
  // reports_source echoes the datagram's source, so this shows it left from the listening port.
  EXPECT_EQ(found->text(), fmt::format("127.0.0.1:{}", port)) << "sent from the listening port";

  std::vector<TransactionId> ids;
  for (std::size_t server = 0; server < 4; ++server) {
    auto seen = servers.seen(server);
    ASSERT_EQ(seen.size(), 1u) << "server " << server;
    auto expected = binding_request(id_of(seen[0]));
    EXPECT_EQ(seen[0].bytes, Bytes(expected.begin(), expected.end()));
    ids.push_back(id_of(seen[0]));
  }
  EXPECT_TRUE(servers.seen(4).empty()) << "the search ends at the first answer";
  // After sorting, unique returns end only when no id repeats.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "a fresh transaction id for every server";
}

TEST(Discover, FallsBackToAnyPortWhenTheListeningPortIsTaken) {
  Servers servers({reports_source});
  UdpPeer holder("0.0.0.0");

  auto found = discover_with(holder.port(), servers.asking);
  ASSERT_TRUE(found);
  auto seen = servers.seen(0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(ntohs(seen[0].from.sin_port), holder.port());
  EXPECT_EQ(found->port(), ntohs(seen[0].from.sin_port));
}

TEST(Discover, GivesNothingWhenNoServerHelps) {
  Servers servers({[](const Datagram& request) { return answer(id_of(request), {}); }});
  EXPECT_FALSE(discover_with(free_udp_port(), servers.asking));
  // An Asking with no servers also gives nothing.
  EXPECT_FALSE(discover_with(free_udp_port(), Asking{{}, answer_wait}));
}

}  // namespace
}  // namespace tavrik_net::reflexive
