/*
 * Tests the Control channel end to end: each message is framed on Channel::Control with its own
 * kind and encoded body, then passed through through_wire and compared with what comes back. The
 * cases cover the exact bytes of a Ping, a round trip of every kind at large or extreme values,
 * what encoding cuts to stay within the receiver's limits, what decoding refuses and the wording
 * of its errors, what it reads leniently, and the text of describe() and name().
 */
#include "tavrik-proto/control.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "tavrik-proto/session.hpp"

namespace {

using namespace proto_test;
using tavrik_proto::access::AuthMethod;
using tavrik_proto::access::AuthMethods;
using tavrik_proto::access::AuthOutcome;
using tavrik_proto::access::Permissions;
using tavrik_proto::control::ByeReason;
using tavrik_proto::control::Control;
using tavrik_proto::control::DisplayInfo;
using tavrik_proto::control::Role;
using tavrik_proto::scheduler::Outgoing;
using tavrik_proto::session::Incoming;
using tavrik_proto::wire::Channel;

// How the link frames a Control message.
Outgoing framed(const Control& c) { return Outgoing(Channel::Control, c.kind(), 0, c.encode()); }

// Returns a 32-byte array with every byte set to v, used for device ids and proofs.
std::array<std::uint8_t, 32> filled32(std::uint8_t v) {
  std::array<std::uint8_t, 32> a;
  a.fill(v);
  return a;
}

// Builds display i with extreme bounds (negative x, a large y, width 0xFFFFFFFF, height 1) and
// scale 1.5; only display 0 is primary, and ids and names differ by i.
DisplayInfo display(int i) {
  return {"d" + std::to_string(i), "Display " + std::to_string(i), {-1920, 2'000'000'000, 0xFFFFFFFF, 1}, 1.5f, i == 0};
}

// The expected bytes are the 8-byte header (kind 2, flags 0, length 0x10) followed by token and
// sent time as 64-bit big-endian numbers.
TEST(Control, PingGoesOnTheWireAsSpecified) {
  EXPECT_EQ(wire_bytes(framed(Control::Ping{1, 2})),
            bytes({0, 0, 2, 0, 0, 0, 0, 0x10}) + be64(1) + be64(2));
}

// Each message carries long texts, all-ones numbers, 64 displays or an empty list, so the round
// trip also exercises the upper ends of the fields.
TEST(Control, EveryKindRoundTrips) {
  tavrik_proto::access::PasswordParams params;
  params.salt.fill(0xA5);
  params.m_cost = 0xFFFFFFFF;
  params.t_cost = 3;
  params.p_cost = 1;
  std::vector<DisplayInfo> displays;
  for (int i = 0; i < 64; ++i) displays.push_back(display(i));
  const std::string name128(128, 'n');
  const std::string detail1024(1024, 'd');
  const std::string chat4096(4096, 'c');

  const Control messages[] = {
      Control::Hello{filled32(0x11), name128, Role::Client, 0xFFFFFFFF},
      Control::Ready{0xFFFFFFFFFFFFFFFF, 0xF9},
      Control::Ping{0, 0xFFFFFFFFFFFFFFFF},
      Control::Pong{7, 8},
      Control::Displays{displays},
      Control::Displays{},
      Control::SelectDisplay{"null:display:0"},
      Control::RequestFullFrame{},
      Control::Error{0xFFFF, detail1024},
      Control::Bye{ByeReason::Restarting, ""},
      Control::AuthChallenge{AuthMethods{0xFFFFFFFF}, params, 0xFFFF, "note"},
      Control::AuthRequest{AuthMethod::KnownKey, filled32(0xEE), Permissions{0x3F}, ""},
      Control::AuthResult{AuthOutcome::MethodNotOffered, Permissions{0}, 0xFFFFFFFF, "wait"},
      Control::AccessRequest{Permissions{0x10}, "tunnels please"},
      Control::AccessDecision{Permissions{0x01}, ""},
      Control::Recording{true, "the host"},
      Control::Chat{chat4096},
  };
  int kinds_seen = 0;
  for (const Control& m : messages) {
    auto r = through_wire(framed(m));
    ASSERT_TRUE(r.has_value()) << m.describe() << ": " << r.error().text();
    const auto* got = r->as<Incoming::Control>();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->message, m) << m.describe();
    // Each message sets the bit of its kind; 0xFFFF means kinds 0 through 15 all appeared, the two
    // Displays messages sharing one bit.
    kinds_seen |= 1 << m.kind();
  }
  EXPECT_EQ(kinds_seen, 0xFFFF);
}

TEST(Control, EncodingCutsWhatTheReceiverWouldRefuse) {
  // A 200-byte name arrives as its first 128 bytes, or fewer when byte 128 is inside a character.
  std::string name = std::string(200, 'x');
  auto hello = through_wire(framed(Control::Hello{{}, name, Role::Host, 0}));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->as<Incoming::Control>()->message.as<Control::Hello>()->name, std::string(128, 'x'));
  // The two-byte character would take bytes 128 and 129, so only the 127 'x' fit within 128.
  std::string accented = std::string(127, 'x') + "\xC3\xA9";
  hello = through_wire(framed(Control::Hello{{}, accented, Role::Host, 0}));
  EXPECT_EQ(hello->as<Incoming::Control>()->message.as<Control::Hello>()->name, std::string(127, 'x'));

  // 70 displays are written as the first 64.
  std::vector<DisplayInfo> seventy;
  for (int i = 0; i < 70; ++i) seventy.push_back(display(i));
  auto list = through_wire(framed(Control::Displays{seventy}));
  ASSERT_TRUE(list);
  const auto& got = list->as<Incoming::Control>()->message.as<Control::Displays>()->displays;
  ASSERT_EQ(got.size(), 64u);
  // The last kept is display 63, so the 64 kept are the first ones, in order.
  EXPECT_EQ(got.back(), display(63));

  // A scale that is not a number is written as 1, since the receiver would end the session on it.
  for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
    DisplayInfo d = display(0);
    d.scale = bad;
    auto one = through_wire(framed(Control::Displays{{d}}));
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_EQ(one->as<Incoming::Control>()->message.as<Control::Displays>()->displays[0].scale, 1.0f);
  }
}

// Each case is a raw payload for a Control kind and the exact error decoding gives. Counts and
// lengths are checked before their data is read, so a 129-byte name fails on its limit, not on
// what follows it.
TEST(Control, RefusedFields) {
  const auto device = std::vector<std::uint8_t>(32, 1);
  const auto proof = std::vector<std::uint8_t>(32, 2);
  struct Case {
    std::uint8_t kind;
    std::vector<std::uint8_t> payload;
    const char* error;
  };
  // Truncation inside a field reports both that field and the frame length: a detail claiming 5
  // bytes with 1 left gives needed 5, had 1, in a frame of 5 bytes.
  const Case cases[] = {
      {0, device + be16(129) + std::vector<std::uint8_t>(129, 'a') + bytes({0}) + be32(0),
       "malformed `name`: 129 bytes exceeds the 128-byte limit"},
      {0, device + text("pc") + bytes({2}) + be32(0), "malformed `role`: 2 is not a role"},
      {4, be16(65), "malformed `display count`: 65 exceeds the 64 supported"},
      {4, be16(1) + text("a") + text("b") + be32(0) + be32(0) + be32(1) + be32(1) + be32(0x7F800000) + bytes({1}),
       "malformed `display scale`: inf is not a finite number"},
      {4, be16(1) + text("a") + text("b") + be32(0) + be32(0) + be32(1) + be32(1) + be32(0x3F800000) + bytes({2}),
       "malformed `display primary`: 2 is not a boolean"},
      {8, bytes({6}) + text(""), "malformed `bye reason`: 6 is not a reason"},
      {10, bytes({3}) + proof + be32(1) + text(""), "malformed `auth method`: 3 is not a method"},
      {11, bytes({6}) + be32(1) + be32(0) + text(""), "malformed `auth outcome`: 6 is not an outcome"},
      {14, bytes({2}) + text(""), "malformed `on`: 2 is not a boolean"},
      {15, be16(4097) + std::vector<std::uint8_t>(4097, 'c'), "malformed `text`: 4097 bytes exceeds the 4096-byte limit"},
      // Fields that run past the end name the whole frame.
      {2, be32(1),
       "malformed `token`: a complete Control frame of 4 bytes ran out reading `token`: needed 8, had 4"},
      {8, {}, "malformed `bye reason`: a complete Control frame of 0 bytes ran out reading `bye reason`: needed 1, had 0"},
      {0, std::vector<std::uint8_t>(31), "malformed `device id`: a complete Control frame of 31 bytes ran out reading "
                                         "`device id`: needed 32, had 31"},
      {7, be16(1) + be16(5) + bytes({'a'}),
       "malformed `detail`: a complete Control frame of 5 bytes ran out reading `detail`: needed 5, had 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(decode_payload(Channel::Control, c.kind, c.payload)), c.error);
  }
}

TEST(Control, LenientReads) {
  // Decodes a raw payload, expects success and returns the Control message.
  auto decoded = [](std::uint8_t kind, std::vector<std::uint8_t> payload) {
    auto r = decode_payload(Channel::Control, kind, std::move(payload));
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r->as<Incoming::Control>()->message;
  };
  // Permission fields keep only the six bits that exist; method bits are kept as sent.
  EXPECT_EQ(decoded(11, bytes({0}) + be32(0xFF) + be32(0) + text("")).as<Control::AuthResult>()->granted.bits, 0x3Fu);
  EXPECT_EQ(decoded(10, bytes({0}) + std::vector<std::uint8_t>(32) + be32(0x40) + text("")).as<Control::AuthRequest>()->want.bits,
            0u);
  EXPECT_EQ(decoded(12, be32(0xFFFFFFFF) + text("")).as<Control::AccessRequest>()->want.bits, 0x3Fu);
  EXPECT_EQ(decoded(13, be32(0x81) + text("")).as<Control::AccessDecision>()->granted.bits, 0x01u);
  // AuthChallenge method bits 0xF0 come back untouched, unlike permission bits.
  EXPECT_EQ(decoded(9, be32(0xF0) + std::vector<std::uint8_t>(16 + 12 + 2) + text("")).as<Control::AuthChallenge>()->methods.bits,
            0xF0u);
  // A RequestFullFrame's payload is not looked at; bytes after any message's fields are ignored.
  EXPECT_TRUE(decoded(6, bytes({1, 2, 3})).is<Control::RequestFullFrame>());
  EXPECT_EQ(*decoded(3, be64(4) + be64(5) + bytes({9, 9})).as<Control::Pong>(), (Control::Pong{4, 5}));
  // An unknown kind is no error.
  auto unknown = decode_payload(Channel::Control, 16, {});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown->as<Incoming::Unknown>(), (Incoming::Unknown{Channel::Control, 16}));
}

// describe prints some numbers in hex, device ids as 64 hex digits, strings quoted with inner
// quotes escaped, and a message without fields as just its name.
TEST(Control, DescribeNamesTheMessageAndItsFields) {
  struct Case {
    Control message;
    const char* text;
  };
  const Case cases[] = {
      {Control::Ping{1, 2}, "Ping { token: 1, sent_micros: 2 }"},
      {Control::Ready{0x1234, 0xF9}, "Ready { session_id: 0x1234, capabilities: 0xf9 }"},
      {Control::Bye{ByeReason::Refused, "busy"}, "Bye { reason: Refused, detail: \"busy\" }"},
      {Control::RequestFullFrame{}, "RequestFullFrame"},
      {Control::Chat{"say \"hi\""}, "Chat { text: \"say \\\"hi\\\"\" }"},
      {Control::AccessRequest{Permissions{0x10}, "x"}, "AccessRequest { want: 0x10, reason: \"x\" }"},
      {Control::Hello{filled32(0xAB), "pc", Role::Client, 0xFB},
       "Hello { device_id: abababababababababababababababababababababababababababababababab, name: \"pc\", role: "
       "Client, capabilities: 0xfb }"},
      {Control::Displays{{DisplayInfo{"null:display:0", "Null", {0, 0, 1280, 720}, 1.0f, true}}},
       "Displays [{ id: \"null:display:0\", name: \"Null\", bounds: 1280x720 at (0, 0), scale: 1, primary: true }]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message.describe(), c.text);
}

// Checks name() for both roles and every ByeReason, and that role id 1 maps to Client.
TEST(Control, NamesOfRolesAndReasons) {
  EXPECT_EQ(tavrik_proto::control::name(Role::Host), "Host");
  EXPECT_EQ(tavrik_proto::control::name(Role::Client), "Client");
  const std::pair<ByeReason, const char*> reasons[] = {
      {ByeReason::Closed, "Closed"},           {ByeReason::Refused, "Refused"}, {ByeReason::CaptureLost, "CaptureLost"},
      {ByeReason::ProtocolError, "ProtocolError"}, {ByeReason::Timeout, "Timeout"}, {ByeReason::Restarting, "Restarting"},
  };
  for (auto [reason, text] : reasons) EXPECT_EQ(tavrik_proto::control::name(reason), text);
  EXPECT_EQ(tavrik_proto::control::role_from_id(1), Role::Client);
}

}  // namespace
