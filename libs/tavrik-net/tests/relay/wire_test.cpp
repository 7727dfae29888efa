/*
 * Tests the relay's wire format: routing keys derived from device identities, where each field of
 * a relay message sits, the order in which decode refuses bad bytes, how clients read answers, and
 * the texts shown for kinds and statuses. Most tests encode a message, change one byte, and check
 * what decode returns or which error it gives. The layout they pin is a six-byte header, a 32-byte
 * key at offset 6 and a 16-byte ticket at offset 38. The header holds four magic bytes, a version
 * at offset 4 and a kind at offset 5.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tavrik-base/text.hpp"
#include "tavrik-crypto/identity.hpp"
#include "tavrik-net/relay.hpp"

namespace {

using namespace tavrik_net::relay;

// Gives the byte comparisons below readable failure output, since the hex strings are compared
// instead of the raw spans.
std::string hex(std::span<const std::uint8_t> bytes) { return tavrik_base::to_hex(bytes); }

// Makes a key whose bytes count up from first, one per byte, wrapping through the uint8_t cast:
// filled_key(0x10) is 10 11 … 2f. Keys made from different starts differ, so any misplaced field
// shows up in a comparison.
RoutingKey filled_key(std::uint8_t first) {
  RoutingKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

TEST(RoutingKey, MatchesKnownDigests) {
  // The number of the identity made from the seed 00 01 … 1f, and the smallest number, whose
  // eight bytes are seven zeros and 0x01.
  EXPECT_EQ(hex(routing_key(536193850532)), "3210b73c0d1575a13994070145a37c1d6ea613cc302f87c25ecd66d1c7d0c811");
  // Pins the digest of the smallest number, so a change to how the number is laid out before
  // hashing fails here as well as above.
  EXPECT_EQ(hex(routing_key(1)), "624ce3388a6bd5730d963b5ed0bdb75f96114f5b1fb5c0268b3964531d26ac90");

  // The host hashes its own identifier, the viewer the digits it was given: the same key.
  tavrik_crypto::identity::Key seed{};
  // Fills the seed with 00, 01, … 1f, the seed the first expectation's number comes from.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  auto identity = tavrik_crypto::identity::Identity::from_seed(seed);
  // Rendering the identity's short id and parsing it back must give the number a viewer would
  // type. The last check then shows that both ways of reaching routing_key agree.
  auto typed = tavrik_crypto::identity::DeviceId::parse_short_id(identity.device_id.short_id());
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed, 536193850532u);
  EXPECT_EQ(routing_key(identity.device_id), routing_key(*typed));
}

TEST(RelayMessage, EncodesFieldsAtTheirOffsets) {
  Ticket ticket{};
  ticket.fill(0xAB);
  auto bytes = RelayMessage{Kind::Accept, filled_key(0x10), ticket}.encode();
  // Holds the magic, version 1 and Accept's kind byte, 03.
  EXPECT_EQ(hex(std::span(bytes).first(6)), "54564b520103");
  EXPECT_EQ(hex(std::span(bytes).subspan(6, 32)), hex(filled_key(0x10)));
  std::string ticket_hex;
  // Builds 32 hex characters, one "ab" for each of the ticket's 16 bytes.
  for (int i = 0; i < 16; ++i) ticket_hex += "ab";
  // subspan(38) runs to the end, so this also checks that the message ends right after the ticket:
  // 6 + 32 + 16 = 54 bytes.
  EXPECT_EQ(hex(std::span(bytes).subspan(38)), ticket_hex);
  // Register, Request and Ping carry a zero ticket.
  auto ping = RelayMessage{Kind::Ping, filled_key(0), Ticket{}}.encode();
  EXPECT_TRUE(std::all_of(ping.begin() + 38, ping.end(), [](auto b) { return b == 0; }));
  // Ping's kind byte is 5, the top of the accepted range that the decode test probes.
  EXPECT_EQ(ping[5], 5);
}

TEST(RelayMessage, DecodeChecksMagicThenVersionThenKind) {
  // Describes one probe: which byte to overwrite, with what value, and the refusal decode must
  // give.
  struct Row {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
    std::optional<RelayStatus> refusal;  // nothing: decodes
  };
  // Kinds 1 to 5 decode. 0, 6 and 255 are refused as Rejected. Any version other than 1 gives
  // WrongVersion. A change to any magic byte, first or last, gives Rejected.
  const Row rows[] = {
      {"kind Register", 5, 1, {}},
      {"kind Ping", 5, 5, {}},
      {"kind 0", 5, 0, RelayStatus::Rejected},
      {"kind 6", 5, 6, RelayStatus::Rejected},
      {"kind 255", 5, 255, RelayStatus::Rejected},
      {"version 0", 4, 0, RelayStatus::WrongVersion},
      {"version 2", 4, 2, RelayStatus::WrongVersion},
      {"magic", 0, 'X', RelayStatus::Rejected},
      {"last magic byte", 3, 'r', RelayStatus::Rejected},
  };
  Ticket ticket{};
  // A nonzero last ticket byte makes a decode that drops or shifts the ticket fail the comparison.
  ticket[15] = 7;
  const RelayMessage wanted{Kind::Wanted, filled_key(3), ticket};
  for (const auto& row : rows) {
    // Encodes afresh for each row, so each probe differs from a valid message in exactly one byte.
    auto bytes = wanted.encode();
    bytes[row.offset] = row.value;
    auto decoded = RelayMessage::decode(bytes);
    if (!row.refusal) {
      ASSERT_TRUE(decoded) << row.what;
      EXPECT_EQ(decoded->kind, static_cast<Kind>(row.value)) << row.what;
      EXPECT_EQ(decoded->key, wanted.key) << row.what;
      EXPECT_EQ(decoded->ticket, wanted.ticket) << row.what;
    } else {
      ASSERT_FALSE(decoded) << row.what;
      EXPECT_EQ(decoded.error(), *row.refusal) << row.what;
    }
  }
  // A wrong magic is named before a wrong version and kind.
  auto bytes = wanted.encode();
  // All three header fields are wrong at once. Decode must report the magic, so it checks the
  // magic first.
  bytes[0] = 0;
  bytes[4] = 2;
  bytes[5] = 9;
  EXPECT_EQ(RelayMessage::decode(bytes).error(), RelayStatus::Rejected);
  // With the magic restored, version 2 is reported even though kind 9 is also invalid, so the
  // version is checked before the kind.
  bytes[0] = 'T';
  EXPECT_EQ(RelayMessage::decode(bytes).error(), RelayStatus::WrongVersion);
}

// Answer decoding never fails: every byte pattern maps to some status. Bytes after the six-byte
// header are ignored. Status bytes above 4 read as Rejected. A version other than 1 reads as
// WrongVersion whatever the status. A different magic, including lowercase letters, reads as
// Rejected even when the version is also wrong.
TEST(RelayAnswer, ClientsReadEveryAnswerAsAStatus) {
  struct Row {
    const char* what;
    std::array<std::uint8_t, 6> head;
    std::uint8_t trailing;
    RelayStatus read_as;
  };
  const Row rows[] = {
      {"go ahead", {'T', 'V', 'K', 'R', 1, 0}, 0, RelayStatus::GoAhead},
      {"go ahead, trailing bytes set", {'T', 'V', 'K', 'R', 1, 0}, 0xFF, RelayStatus::GoAhead},
      {"not here", {'T', 'V', 'K', 'R', 1, 1}, 0, RelayStatus::NotHere},
      {"busy", {'T', 'V', 'K', 'R', 1, 2}, 0, RelayStatus::Busy},
      {"rejected", {'T', 'V', 'K', 'R', 1, 3}, 0, RelayStatus::Rejected},
      {"wrong version", {'T', 'V', 'K', 'R', 1, 4}, 0, RelayStatus::WrongVersion},
      {"status 5", {'T', 'V', 'K', 'R', 1, 5}, 0, RelayStatus::Rejected},
      {"status 255", {'T', 'V', 'K', 'R', 1, 255}, 0, RelayStatus::Rejected},
      {"version 2, status 0", {'T', 'V', 'K', 'R', 2, 0}, 0, RelayStatus::WrongVersion},
      {"version 2, status 9", {'T', 'V', 'K', 'R', 2, 9}, 0, RelayStatus::WrongVersion},
      {"other magic, version 2", {'T', 'V', 'K', 'X', 2, 0}, 0, RelayStatus::Rejected},
      {"other magic", {'t', 'v', 'k', 'r', 1, 0}, 0, RelayStatus::Rejected},
  };
  for (const auto& row : rows) {
    AnswerBytes bytes{};
    std::copy(row.head.begin(), row.head.end(), bytes.begin());
    // Sets every byte after the header, so the rows with 0xFF show that trailing bytes play no
    // part.
    std::fill(bytes.begin() + 6, bytes.end(), row.trailing);
    EXPECT_EQ(RelayAnswer::decode(bytes).status, row.read_as) << row.what;
  }
  // An encoded answer is the header with status 2 followed by sixteen zero bytes, 22 bytes in all.
  EXPECT_EQ(hex(RelayAnswer{RelayStatus::Busy}.encode()), "54564b520102" + std::string(32, '0'));
}

TEST(RelayTexts, KindsPrintByNameAndStatusesBySentence) {
  EXPECT_EQ(fmt::format("{}", Kind::Register), "Register");
  EXPECT_EQ(fmt::format("{}|{}|{}|{}", Kind::Request, Kind::Accept, Kind::Wanted, Kind::Ping),
            "Request|Accept|Wanted|Ping");
  // GoAhead has no text, since it is not a failure to explain.
  EXPECT_EQ(status_text(RelayStatus::GoAhead), "");
  EXPECT_EQ(status_text(RelayStatus::NotHere),
            "that machine is not signed in to this relay. It has to be running, with the same relay configured, "
            "before it can be reached this way.");
  EXPECT_EQ(status_text(RelayStatus::Busy),
            "too many connections are asking this relay for that machine at once; try again in a moment");
  EXPECT_EQ(status_text(RelayStatus::Rejected), "the relay rejected the request");
  EXPECT_EQ(status_text(RelayStatus::WrongVersion),
            "the relay is running a different version of Tavrik. Update whichever is older.");
}

}  // namespace
