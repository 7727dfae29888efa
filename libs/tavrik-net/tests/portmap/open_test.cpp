// Asking routers for a mapping, against fake routers on loopback that answer by a script.

#include <gtest/gtest.h>

#include "portmap/answers.hpp"
#include "tavrik-net/portmap.hpp"

namespace tavrik_net::portmap {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using tavrik_net::testing::Datagram;
using tavrik_net::testing::UdpPeer;

// The fake routers listen on loopback, and because the only candidate handed to open_with names
// loopback as its gateway, each expected Mapping names it as gateway too.
const ip::V4 loopback{127, 0, 0, 1};
// Goes into the PCP request as the client address; the first request below carries it IPv4-mapped
// as FFFF C6336417. No socket is bound to it.
const ip::V4 local{198, 51, 100, 23};  // only ever written into requests

// One scripted exchange: a row's answers are matched to datagrams by arrival order, so a row
// spells out PCP first, then the NAT-PMP map request, then the NAT-PMP address question.
struct Row {
  const char* name;
  // The router's answer to its first, second and third datagram; nothing stays silent.
  std::vector<std::optional<Bytes>> answers;
  // nullopt here means open_with returned a value but no mapping, not an error.
  std::optional<Mapping> expected;
  // Datagrams the router must have received: 1 when PCP grants at once, 2 when NAT-PMP grants
  // nothing so no address question follows, 3 for the full NAT-PMP path.
  std::size_t requests_seen;
  bool answered_from_elsewhere = false;
};

TEST(Open, TakesTheFirstGrantPcpBeforeNatPmp) {
  const ip::Address outside_pcp = ip::V4{203, 0, 113, 7}, outside_natpmp = ip::V4{203, 0, 113, 9};
  // Bytes 4 to 7 of the PCP answer are its lifetime, so four calls to with zero it; Bytes(24, 0)
  // is far below the PCP answer size, and byte 1 set to 129 turns the NAT-PMP answer into one for
  // UDP.
  const std::vector<Row> rows = {
      {"PCP grants with an outside address",
       {pcp_answer()},
       Mapping{7200s, loopback, 7707, 7707, Protocol::Pcp, outside_pcp},
       1},
      {"PCP refuses (result 2), NAT-PMP grants and names the outside address",
       {with(pcp_answer(), 3, 2), natpmp_answer(), natpmp_address_answer()},
       Mapping{3600s, loopback, 40000, 7707, Protocol::NatPmp, outside_natpmp},
       3},
      {"NAT-PMP grants but leaves the address question unanswered",
       {with(pcp_answer(), 3, 2), natpmp_answer(), std::nullopt},
       Mapping{3600s, loopback, 40000, 7707, Protocol::NatPmp, std::nullopt},
       3},
      {"NAT-PMP grants but refuses the address",
       {with(pcp_answer(), 3, 2), natpmp_answer(), with(natpmp_address_answer(), 3, 3)},
       Mapping{3600s, loopback, 40000, 7707, Protocol::NatPmp, std::nullopt},
       3},
      {"lifetime 0 from both is no mapping",
       {with(with(with(with(pcp_answer(), 4, 0), 5, 0), 6, 0), 7, 0), hex("00 82 0000 0001E240 1E1B 9C40 00000000")},
       std::nullopt,
       2},
      {"a short PCP answer, then a NAT-PMP answer for UDP",
       {Bytes(24, 0), with(natpmp_answer(), 1, 129)},
       std::nullopt,
       2},
      {"grants sent from another address do not count",
       {pcp_answer(), natpmp_answer()},
       std::nullopt,
       2,
       true},
  };
  // Fresh peers for every row keep one row's answers and counts out of the next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UdpPeer router, elsewhere("127.0.0.2");
    router.serve([&](const Datagram& got, std::size_t index) -> std::optional<Bytes> {
      // Past the end of the script or at a nullopt entry the router stays silent, so the asker
      // waits out that request.
      if (index >= row.answers.size() || !row.answers[index]) return std::nullopt;
      if (!row.answered_from_elsewhere) return row.answers[index];
      // Sent to got.from, the asker's own socket, while the router itself returns nothing.
      elsewhere.send_to(*row.answers[index], got.from);
      return std::nullopt;
    });
    auto mapping = open_with(7707, Asking{{{loopback, local}}, router.port()});
    router.stop();
    // A failure prints the error's text, so a broken row shows why open_with failed.
    ASSERT_TRUE(mapping.has_value()) << mapping.error().text();
    EXPECT_EQ(*mapping, row.expected);
    EXPECT_EQ(router.received().size(), row.requests_seen);
  }
}

// The script walks the whole PCP-refused path so that all three requests can be checked byte for
// byte.
TEST(Open, SendsExactlyTheRequestsInOrder) {
  UdpPeer router;
  router.serve([](const Datagram&, std::size_t index) -> std::optional<Bytes> {
    const std::vector<Bytes> script = {with(pcp_answer(), 3, 2), natpmp_answer(), natpmp_address_answer()};
    // script.at throws instead of answering a fourth datagram.
    return script.at(index);
  });
  auto mapping = open_with(7707, Asking{{{loopback, local}}, router.port()});
  router.stop();
  // Both a value and, inside it, a mapping are needed here.
  ASSERT_TRUE(mapping && *mapping);

  auto seen = router.received();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].bytes, hex("02 01 0000 00001C20 00000000000000000000 FFFF C6336417 5461767269 6B2D6D6170 2D31"
                               "06 000000 1E1B 1E1B 00000000000000000000000000000000"));
  // NAT-PMP version 0, opcode 2 (map TCP), reserved, internal and suggested external port 7707,
  // lifetime 7200.
  EXPECT_EQ(seen[1].bytes, hex("00 02 0000 1E1B 1E1B 00001C20"));
  // Version 0, opcode 0: the outside address question.
  EXPECT_EQ(seen[2].bytes, hex("00 00"));
  // All from one socket.
  EXPECT_EQ(seen[0].from.sin_port, seen[2].from.sin_port);
}

TEST(Open, MovesOnFromASilentRouterToTheNext) {
  UdpPeer granting;
  // Both routers share one port on different loopback addresses, because Asking carries one port
  // for every candidate.
  UdpPeer silent("127.0.0.2", granting.port());
  silent.serve([](const Datagram&, std::size_t) { return std::nullopt; });
  granting.serve([](const Datagram&, std::size_t) -> std::optional<Bytes> { return pcp_answer(); });

  // The silent router is the first candidate, so it is asked before loopback.
  auto mapping = open_with(7707, Asking{{{{127, 0, 0, 2}, local}, {loopback, local}}, granting.port()});
  silent.stop();
  granting.stop();
  ASSERT_TRUE(mapping && *mapping);
  EXPECT_EQ((*mapping)->gateway, loopback);
  // Both PCP and NAT-PMP time out there; with no NAT-PMP grant no address question is sent, then
  // loopback grants over PCP.
  EXPECT_EQ(silent.received().size(), 2u) << "PCP, then NAT-PMP, each asked once";
}

// No candidates is not an error: the result holds a value with no mapping.
TEST(Open, WithoutCandidatesGivesNothing) {
  auto mapping = open_with(7707, Asking{});
  ASSERT_TRUE(mapping.has_value());
  EXPECT_EQ(*mapping, std::nullopt);
}

// For each protocol, send_deletion must put exactly deletion_request's bytes on the wire, once.
TEST(Deletion, SendsOneDatagramToTheMappingsRouter) {
  for (auto protocol : {Protocol::NatPmp, Protocol::Pcp}) {
    UdpPeer router;
    const Mapping mapping{7200s, loopback, 40000, 7707, protocol, std::nullopt};
    const std::vector<ip::Address> locals = {ip::V4{198, 51, 100, 23}};
    ASSERT_TRUE(send_deletion(mapping, locals, router.port()));

    // The 5000 ms is only a bound on waiting for the single datagram.
    auto got = router.receive(5000ms);
    ASSERT_TRUE(got) << protocol_text(protocol);
    EXPECT_EQ(got->bytes, deletion_request(mapping, locals));
    // A zero wait checks that no second datagram is already queued.
    EXPECT_FALSE(router.receive(0ms)) << "exactly one datagram";
  }
}

}  // namespace
}  // namespace tavrik_net::portmap
