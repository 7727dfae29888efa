// Port mapping without a network: the routers we would ask, the requests byte for byte, which
// answers grant a mapping, the renewal rhythm and the deletion requests.

#include <gtest/gtest.h>

#include "portmap/answers.hpp"
#include "tavrik-net/portmap.hpp"

namespace tavrik_net::portmap {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Copies a fixed-size request into Bytes so it compares with hex(...).
template <std::size_t N>
Bytes bytes(const std::array<std::uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

ip::Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return ip::V4{a, b, c, d}; }
// Decodes hex digits into a zeroed V6; fewer than 32 digits leave the tail zero.
ip::Address v6(std::string_view hex_digits) {
  ip::V6 out{};
  auto raw = hex(hex_digits);
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

// Each usable IPv4 local address proposes .1 and .254 of its /24, each paired with that local
// address as the one to write into requests.
TEST(LikelyGateways, ProposesDotOneAndDot254OfEachIpv4Network) {
  struct Row {
    const char* name;
    std::vector<ip::Address> locals;
    std::vector<Candidate> expected;
  };
  const ip::V4 home{192, 168, 1, 23}, office{10, 0, 0, 1};
  const std::vector<Row> rows = {
      {"two networks, one address is itself a .1",
       {v4(192, 168, 1, 23), v4(10, 0, 0, 1)},
       {{{192, 168, 1, 1}, home}, {{192, 168, 1, 254}, home}, {{10, 0, 0, 254}, office}}},
      {"loopback, link-local, unspecified and IPv6 give nothing",
       {v4(127, 0, 0, 1), v4(127, 3, 2, 1), v4(169, 254, 7, 9), v4(0, 0, 0, 0), v6("20010db8000000000000000000000001")},
       {}},
      {"a router already listed is not listed twice",
       {v4(192, 168, 1, 23), v4(192, 168, 1, 50)},
       {{{192, 168, 1, 1}, home}, {{192, 168, 1, 254}, home}}},
      {"the machine may be the .254 itself",
       {v4(172, 16, 4, 254)},
       {{{172, 16, 4, 1}, {172, 16, 4, 254}}}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(likely_gateways(row.locals), row.expected) << row.name;
  }
}

TEST(Requests, AreLaidOutByteForByte) {
  // Port 7707 from 192.168.1.23, lifetime 7200.
  EXPECT_EQ(bytes(pcp_map_request(7707, 7707, {192, 168, 1, 23}, 7200s)),
            hex("02 01 0000 00001C20"
                "00000000000000000000 FFFF C0A80117"
                "5461767269 6B2D6D6170 2D31"  // "Tavrik-map-1"
                "06 000000 1E1B 1E1B"
                "00000000000000000000000000000000"));
  EXPECT_EQ(bytes(natpmp_map_request(7707, 7707, 7200s)), hex("00 02 0000 1E1B 1E1B 00001C20"));
  EXPECT_EQ(bytes(natpmp_address_request()), hex("00 00"));
}

// A grant needs version 2, the answer-to-MAP opcode 0x81, result 0, a nonzero lifetime and at
// least the 60 bytes of pcp_answer. An all-zero outside address becomes no address, and an
// IPv4-mapped one becomes V4.
TEST(Answers, PcpGrantsOnlyASuccessfulMapAnswer) {
  struct Row {
    const char* name;
    Bytes answer;
    std::optional<Grant> expected;
  };
  Bytes long_answer = pcp_answer();
  // Pads to 100 bytes of 0xEE behind the 60 fixed ones.
  long_answer.resize(100, 0xEE);  // options behind the fixed part are ignored
  Bytes short_answer = pcp_answer();
  short_answer.pop_back();
  Bytes zero_lifetime = pcp_answer();
  // Bytes 4 to 7 hold the 7200 lifetime.
  std::fill(zero_lifetime.begin() + 4, zero_lifetime.begin() + 8, 0);
  const std::vector<Row> rows = {
      {"IPv4-mapped outside address", pcp_answer(), Grant{7200s, 7707, 7707, v4(203, 0, 113, 7)}},
      {"no outside address", pcp_answer("00000000000000000000000000000000"), Grant{7200s, 7707, 7707, std::nullopt}},
      {"IPv6 outside address", pcp_answer("20010DB8000000000000000000000007"),
       Grant{7200s, 7707, 7707, v6("20010DB8000000000000000000000007")}},
      {"longer than 60 bytes", long_answer, Grant{7200s, 7707, 7707, v4(203, 0, 113, 7)}},
      {"result code 2 (unsupported version)", with(pcp_answer(), 3, 2), std::nullopt},
      {"a request, not an answer", with(pcp_answer(), 1, 0x01), std::nullopt},
      {"version 1", with(pcp_answer(), 0, 1), std::nullopt},
      {"59 bytes", short_answer, std::nullopt},
      {"lifetime 0 means the mapping is gone", zero_lifetime, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_pcp_answer(row.answer), row.expected) << row.name;
}

// The NAT-PMP answer is 16 bytes: version 0, opcode 0x82 (TCP answer), result, epoch, internal
// 7707, external 0x9C40 = 40000, lifetime 0x0E10 = 3600.
TEST(Answers, NatPmpGrantsOnlyASuccessfulTcpMapAnswer) {
  struct Row {
    const char* name;
    Bytes answer;
    std::optional<Grant> expected;
  };
  const Bytes granted = natpmp_answer();
  const std::vector<Row> rows = {
      {"granted", granted, Grant{3600s, 7707, 40000, std::nullopt}},
      {"result code 1", with(granted, 3, 1), std::nullopt},
      {"a UDP mapping answer", with(granted, 1, 129), std::nullopt},
      {"version 2", with(granted, 0, 2), std::nullopt},
      {"15 bytes", Bytes(granted.begin(), granted.end() - 1), std::nullopt},
      {"lifetime 0", hex("00 82 0000 0001E240 1E1B 9C40 00000000"), std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_natpmp_map_answer(row.answer), row.expected) << row.name;

  // Address answer of 12 bytes: opcode 0x80, result 0, epoch, then CB007109 = 203.0.113.9. Byte 1
  // set to 130 (0x82) makes it a map answer.
  const Bytes address = natpmp_address_answer();
  EXPECT_EQ(parse_natpmp_address_answer(address), (ip::V4{203, 0, 113, 9}));
  EXPECT_EQ(parse_natpmp_address_answer(with(address, 3, 3)), std::nullopt) << "result code 3";
  EXPECT_EQ(parse_natpmp_address_answer(with(address, 1, 130)), std::nullopt) << "a map answer";
  EXPECT_EQ(parse_natpmp_address_answer(Bytes(address.begin(), address.end() - 1)), std::nullopt) << "11 bytes";
}

// Half the lifetime, floored at one second: 3 s gives 1500 ms, while 1 s and 0 s both give 1 s
// rather than 500 ms or 0.
TEST(Renewal, WaitsHalfTheLifetimeButNeverLessThanASecond) {
  struct Row {
    std::chrono::seconds lifetime;
    std::chrono::milliseconds expected;
  };
  for (auto [lifetime, expected] : std::vector<Row>{{7200s, 3600s}, {60s, 30s}, {3s, 1500ms}, {1s, 1s}, {0s, 1s}}) {
    Mapping mapping;
    mapping.lifetime = lifetime;
    EXPECT_EQ(renewal_wait(mapping), expected) << lifetime.count() << " s";
  }
}

// A deletion repeats the mapping's request with lifetime zero.
TEST(Deletion, AsksForLifetimeZeroOfTheMappingItHolds) {
  const Mapping nat_pmp{3600s, {192, 168, 1, 1}, 40000, 7707, Protocol::NatPmp, v4(203, 0, 113, 7)};
  const Mapping pcp{7200s, {192, 168, 1, 1}, 40000, 7707, Protocol::Pcp, v4(203, 0, 113, 7)};
  const std::vector<ip::Address> on_that_network = {v4(10, 0, 0, 5), v4(192, 168, 1, 23)};
  const std::vector<ip::Address> moved_away = {v4(10, 0, 0, 5)};

  // NAT-PMP deletion: internal port 7707, with both the external port and the lifetime zero.
  EXPECT_EQ(deletion_request(nat_pmp, on_that_network), hex("00 02 0000 1E1B 0000 00000000"));
  EXPECT_EQ(deletion_request(pcp, on_that_network),
            hex("02 01 0000 00000000 00000000000000000000 FFFF C0A80117 5461767269 6B2D6D6170 2D31"
                "06 000000 1E1B 9C40 00000000000000000000000000000000"));
  // With no local address on the gateway's network, the client address behind FFFF is all zero.
  EXPECT_EQ(deletion_request(pcp, moved_away),
            hex("02 01 0000 00000000 00000000000000000000 FFFF 00000000 5461767269 6B2D6D6170 2D31"
                "06 000000 1E1B 9C40 00000000000000000000000000000000"));
}

}  // namespace
}  // namespace tavrik_net::portmap
