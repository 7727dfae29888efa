/*
 * Drives the three-message handshake between an initiator and a responder whose static keys come
 * from fixed seeds, then the transport sealers and openers it yields. A Pair holds both sides plus
 * the bytes each message had on the wire. run() alternates writer and reader and checks that each
 * payload arrives unchanged. The tests cover message sizes, agreement on the handshake hash and
 * peer keys, and refusal of altered, wrongly sized, out-of-turn or small-order input. They also
 * cover record layout, three sealing paths giving equal bytes, records that must not open, and the
 * end of the nonce range.
 */
#include "tavrik-crypto/noise.hpp"

#include <gtest/gtest.h>

#include "tavrik-crypto/identity.hpp"
#include "test_util.hpp"

namespace tavrik_crypto::noise {
namespace {

using testing::filled;
using testing::hex_array;

// Both sides must use the same prologue; a later test shows that a different one makes the
// handshake fail. The literal is taken with an explicit length of nine bytes and then followed by
// protocol_name.
const std::vector<std::uint8_t> prologue = [] {
  std::string text = std::string("TVRIKSEC\x01", 9) + std::string(protocol_name);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}();

// The same seed_byte always gives the same key pair and the same device id, which the tests
// compare against.
KeyPair keys_of(std::uint8_t seed_byte) {
  const auto id = identity::Identity::from_seed(filled<32>(seed_byte));
  return KeyPair{id.static_secret, id.public_key};
}

struct Pair {
  Handshake initiator;
  Handshake responder;
  std::vector<std::vector<std::uint8_t>> wire;  // the three messages as sent
};

// The initiator uses seed 1 and the responder seed 2. value() throws if begin() fails, which fails
// the test.
Pair begin_pair() {
  return Pair{Handshake::begin(Role::Initiator, keys_of(1), prologue).value(),
              Handshake::begin(Role::Responder, keys_of(2), prologue).value(), {}};
}

// Runs the handshake to the end with the given payloads; stops at the first failure.
::testing::AssertionResult run(Pair& p, const std::vector<std::vector<std::uint8_t>>& payloads = {{}, {}, {}}) {
  // Messages 0 and 2 go from initiator to responder and message 1 goes back, chosen by i % 2. A
  // failure report names the message and carries the error text.
  for (std::size_t i = 0; i < 3; ++i) {
    Handshake& sender = i % 2 == 0 ? p.initiator : p.responder;
    Handshake& receiver = i % 2 == 0 ? p.responder : p.initiator;
    std::vector<std::uint8_t> message;
    if (auto w = sender.write_message(payloads[i], message); !w)
      return ::testing::AssertionFailure() << "write " << i << ": " << w.error().text();
    auto r = receiver.read_message(message);
    if (!r) return ::testing::AssertionFailure() << "read " << i << ": " << r.error().text();
    if (*r != payloads[i]) return ::testing::AssertionFailure() << "payload " << i << " differs";
    p.wire.push_back(std::move(message));
  }
  return ::testing::AssertionSuccess();
}

std::string failure_text(const std::expected<std::vector<std::uint8_t>, CryptoError>& r) {
  return r ? "(accepted)" : r.error().text();
}

// Every refused read or small-order key shows up as this one text, whatever the cause.
const std::string not_authenticated = "the secure handshake failed: " + std::string(peer_not_authenticated);

// With empty payloads the three messages are 32, 96 and 64 bytes long.
TEST(NoiseHandshake, BothSidesAgreeAndLearnEachOthersKey) {
  Pair p = begin_pair();
  ASSERT_TRUE(run(p));
  EXPECT_EQ(p.wire[0].size(), 32u);
  EXPECT_EQ(p.wire[1].size(), 96u);
  EXPECT_EQ(p.wire[2].size(), 64u);
  // After the third message neither side has a turn left.
  EXPECT_FALSE(p.initiator.is_my_turn());
  EXPECT_FALSE(p.responder.is_my_turn());

  auto i_done = std::move(p.initiator).finish();
  auto r_done = std::move(p.responder).finish();
  ASSERT_TRUE(i_done.has_value() && r_done.has_value());
  EXPECT_EQ(i_done->handshake_hash, r_done->handshake_hash);
  EXPECT_EQ(i_done->peer_static, keys_of(2).public_key);
  EXPECT_EQ(r_done->peer_static, keys_of(1).public_key);
  EXPECT_EQ(i_done->peer_id, identity::Identity::from_seed(filled<32>(2)).device_id);
  EXPECT_EQ(r_done->peer_id, identity::Identity::from_seed(filled<32>(1)).device_id);

  // Fresh ephemeral keys make every session's hash different.
  Pair again = begin_pair();
  // The static keys are the same as before, so a different hash comes only from the new ephemeral
  // keys.
  ASSERT_TRUE(run(again));
  EXPECT_NE(again.initiator.handshake_hash(), i_done->handshake_hash);
}

TEST(NoiseHandshake, PayloadsTravelAndAreHashed) {
  const std::vector<std::vector<std::uint8_t>> payloads = {{1, 2, 3}, {4}, std::vector<std::uint8_t>(1000, 5)};
  Pair p = begin_pair();
  ASSERT_TRUE(run(p, payloads));
  // Each payload adds exactly its own length to the empty-payload sizes.
  EXPECT_EQ(p.wire[0].size(), 32u + 3);
  EXPECT_EQ(p.wire[1].size(), 96u + 1);
  EXPECT_EQ(p.wire[2].size(), 64u + 1000);
  EXPECT_EQ(p.initiator.handshake_hash(), p.responder.handshake_hash());
}

// The responder's prologue {1, 2} differs. Message one is still accepted, and the failure shows
// only when the initiator reads message two. That read also marks the initiator as failed.
TEST(NoiseHandshake, ADifferentPrologueOrAnUnexpectedKeyFailsAuthentication) {
  Handshake initiator = Handshake::begin(Role::Initiator, keys_of(1), prologue).value();
  Handshake responder = Handshake::begin(Role::Responder, keys_of(2), std::vector<std::uint8_t>{1, 2}).value();
  std::vector<std::uint8_t> m1, m2;
  ASSERT_TRUE(initiator.write_message({}, m1));
  ASSERT_TRUE(responder.read_message(m1));
  ASSERT_TRUE(responder.write_message({}, m2));
  EXPECT_EQ(failure_text(initiator.read_message(m2)), not_authenticated);
  EXPECT_TRUE(initiator.has_failed());
}

// The reference run supplies only the message lengths. For each byte of messages two and three, a
// fresh pair replays the handshake up to that message, flips bit 0x40 of that byte and expects the
// reader to refuse it. Message one is not covered.
TEST(NoiseHandshake, EveryAlteredByteOfMessagesTwoAndThreeIsRefused) {
  Pair reference = begin_pair();
  ASSERT_TRUE(run(reference));
  for (std::size_t message : {1, 2}) {
    for (std::size_t at = 0; at < reference.wire[message].size(); ++at) {
      // Replay the same handshake with fixed keys up to the altered message.
      Pair p = begin_pair();
      std::vector<std::uint8_t> m;
      ASSERT_TRUE(p.initiator.write_message({}, m));
      ASSERT_TRUE(p.responder.read_message(m));
      m.clear();
      ASSERT_TRUE(p.responder.write_message({}, m));
      if (message == 2) {
        ASSERT_TRUE(p.initiator.read_message(m));
        m.clear();
        ASSERT_TRUE(p.initiator.write_message({}, m));
      }
      m[at] ^= 0x40;
      Handshake& receiver = message == 1 ? p.initiator : p.responder;
      EXPECT_EQ(failure_text(receiver.read_message(m)), not_authenticated) << message << " byte " << at;
    }
  }
}

// 31, 95 and 63 are one byte short of the empty-payload sizes, and 65536 is one past the 65535
// limit. resize() either cuts the message or pads it with 0x33. After the refused read, the
// receiver also refuses to write and leaves `out` empty.
TEST(NoiseHandshake, MessagesOfTheWrongLengthAreRefused) {
  // Each row: which message, how many bytes the peer sends instead.
  const std::pair<int, std::size_t> cases[] = {
      {0, 0}, {0, 31}, {0, 65536}, {1, 0}, {1, 95}, {1, 65536}, {2, 63}, {2, 65536},
  };
  for (const auto& [message, size] : cases) {
    Pair p = begin_pair();
    std::vector<std::uint8_t> m;
    if (message >= 1) {
      ASSERT_TRUE(p.initiator.write_message({}, m));
      ASSERT_TRUE(p.responder.read_message(m));
    }
    if (message == 2) {
      m.clear();
      ASSERT_TRUE(p.responder.write_message({}, m));
      ASSERT_TRUE(p.initiator.read_message(m));
    }
    m.clear();
    Handshake& sender = message == 1 ? p.responder : p.initiator;
    Handshake& receiver = message == 1 ? p.initiator : p.responder;
    ASSERT_TRUE(sender.write_message({}, m));
    m.resize(size, 0x33);  // cut short, or padded past the limit
    EXPECT_EQ(failure_text(receiver.read_message(m)), not_authenticated) << message << " as " << size;
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(receiver.write_message({}, out).has_value()) << "a failed handshake goes no further";
    EXPECT_TRUE(out.empty());
  }
}

// A write out of turn is refused without marking the side failed. A first-message payload of 65535
// − 32 + 1 = 65504 bytes would make a 65536-byte message and is refused with `out` untouched.
// 65503 bytes make exactly 65535, which the responder reads.
TEST(NoiseHandshake, LimitsOnWriting) {
  Pair p = begin_pair();
  std::vector<std::uint8_t> out;
  auto wrong_turn = p.responder.write_message({}, out);
  ASSERT_FALSE(wrong_turn.has_value());
  EXPECT_EQ(wrong_turn.error().text(), "the secure handshake failed: could not write a message: it is the other side's turn");
  EXPECT_FALSE(p.responder.has_failed());  // a refused write by this side changes nothing

  // The first message is 32 bytes plus the payload, with no tag yet.
  auto too_long = p.initiator.write_message(std::vector<std::uint8_t>(65535 - 32 + 1), out);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().text(),
            "the secure handshake failed: could not write a message: the message would be longer than 65535 bytes");
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(p.initiator.write_message(std::vector<std::uint8_t>(65535 - 32), out).has_value());
  EXPECT_EQ(out.size(), 65535u);
  EXPECT_TRUE(p.responder.read_message(out).has_value());

  // Reading when it is this side's turn to write is a refusal too.
  EXPECT_EQ(failure_text(p.initiator.read_message(std::vector<std::uint8_t>(96))), not_authenticated);
}

// finish() before the third message is refused. A handshake that has finished is moved from: a
// second finish(), a write and a read are all refused, and it reports neither a turn nor
// completion.
TEST(NoiseHandshake, FinishNeedsACompleteHandshake) {
  Pair p = begin_pair();
  std::vector<std::uint8_t> m;
  ASSERT_TRUE(p.initiator.write_message({}, m));
  auto early = std::move(p.initiator).finish();
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text(), "the secure handshake failed: the handshake is not complete");

  // A finished handshake is used up: everything after it is refused, nothing crashes.
  Pair done = begin_pair();
  ASSERT_TRUE(run(done));
  ASSERT_TRUE(std::move(done.initiator).finish().has_value());
  EXPECT_EQ(std::move(done.initiator).finish().error().text(),
            "the secure handshake failed: the handshake is not complete");
  std::vector<std::uint8_t> out;
  EXPECT_FALSE(done.initiator.write_message({}, out).has_value());
  EXPECT_EQ(failure_text(done.initiator.read_message(done.wire[1])), not_authenticated);
  EXPECT_FALSE(done.initiator.is_my_turn() || done.initiator.is_complete());
}

// Public keys of small order: X25519 with any of them gives all zeros, so no shared secret.
const char* const low_order_keys[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

// A first message with an empty payload is just the 32-byte ephemeral key, so the raw key serves
// as message one. The responder accepts it on reading and refuses only on writing, where it would
// use it. For the initiator, the first 32 bytes of message two are overwritten with the key.
TEST(NoiseHandshake, ALowOrderPeerKeyIsRefusedAsFailedAuthentication) {
  for (const char* key : low_order_keys) {
    // The responder receives it as the initiator's ephemeral and refuses when it would use it.
    Pair p = begin_pair();
    auto bad = hex_array<32>(key);
    ASSERT_TRUE(p.responder.read_message(bad).has_value());
    std::vector<std::uint8_t> out;
    auto written = p.responder.write_message({}, out);
    ASSERT_FALSE(written.has_value()) << key;
    EXPECT_EQ(written.error().text(), not_authenticated);
    EXPECT_TRUE(out.empty());

    // The initiator receives it as the responder's ephemeral.
    Pair q = begin_pair();
    std::vector<std::uint8_t> m1, m2;
    ASSERT_TRUE(q.initiator.write_message({}, m1));
    ASSERT_TRUE(q.responder.read_message(m1));
    ASSERT_TRUE(q.responder.write_message({}, m2));
    std::copy(bad.begin(), bad.end(), m2.begin());
    EXPECT_EQ(failure_text(q.initiator.read_message(m2)), not_authenticated) << key;
  }
}

// Transport

struct Sessions {
  Session initiator;
  Session responder;
};

// EXPECT_TRUE is used because gtest's ASSERT macros need a void function. If the run failed,
// value() throws and the test fails there.
Sessions connected() {
  Pair p = begin_pair();
  EXPECT_TRUE(run(p));
  auto i = std::move(p.initiator).finish().value();
  auto r = std::move(p.responder).finish().value();
  return Sessions{std::move(i.session), std::move(r.session)};
}

// i * 13 + 1 cut to a byte, so records of different lengths hold different bytes.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return out;
}

// A record is a two-byte big-endian length of the body, then the body, which is the plaintext plus
// a 16-byte tag. For 100 bytes the length field is 116 and the record 118 bytes. The 0xEE byte in
// front shows that records are appended, and subspan(3) skips it and the length. Four records
// leave both nonces at 4. record_size(0) is 18, and the largest plaintext gives 65537.
TEST(NoiseTransport, RecordSizesAndRoundTrips) {
  Sessions s = connected();
  for (std::size_t size : {0, 1, 100, 65519}) {
    const auto plain = pattern(size);
    std::vector<std::uint8_t> out{0xEE};  // records are appended
    ASSERT_TRUE(s.initiator.sealer.seal_one(plain, out).has_value());
    ASSERT_EQ(out.size(), 1 + record_size(size));
    EXPECT_EQ((out[1] << 8 | out[2]), static_cast<int>(size + 16));
    std::vector<std::uint8_t> opened;
    auto n = s.responder.opener.open_one(std::span(out).subspan(3), opened);
    ASSERT_TRUE(n.has_value()) << size;
    EXPECT_EQ(*n, size);
    EXPECT_EQ(opened, plain);
  }
  EXPECT_EQ(s.initiator.sealer.nonce(), 4u);
  EXPECT_EQ(s.responder.opener.nonce(), 4u);
  EXPECT_EQ(record_size(0), 18u);
  EXPECT_EQ(record_size(max_record_plaintext), 65537u);

  // The other direction has its own keys and counters.
  std::vector<std::uint8_t> back;
  // subspan(2) skips the length. The responder's own opener uses the other direction's key, so it
  // refuses.
  ASSERT_TRUE(s.responder.sealer.seal_one(pattern(10), back));
  std::vector<std::uint8_t> wrong;
  EXPECT_FALSE(s.responder.opener.open_one(std::span(back).subspan(2), wrong).has_value()) << "own key does not open";
  ASSERT_TRUE(s.initiator.opener.open_one(std::span(back).subspan(2), wrong).has_value());
  EXPECT_EQ(wrong, pattern(10));
}

// Keys are built by hand with only initiator_to_responder set; a copy that differs only in role
// opens what `keys` seals. The pieces include an empty span and cuts at 8 and 1000. `into` has 7
// bytes to spare, and seal_into returns how many it wrote. Each sealer starts at nonce 0, so all
// three must match byte for byte.
TEST(NoiseTransport, SealIntoPiecesAndInPlaceOpeningAgree) {
  auto keys = std::make_shared<TransportKeys>();
  keys->initiator_to_responder = filled<32>(0x5C);
  auto responder_keys = std::make_shared<TransportKeys>(*keys);
  responder_keys->role = Role::Responder;
  const auto plain = pattern(5000);
  // Three ways to seal the same record with the same key and nonce must give the same bytes.
  Sealer sealer(keys), copy1(keys), copy2(keys);
  Opener opener(responder_keys);
  std::vector<std::uint8_t> whole, pieces, into(record_size(plain.size()) + 7);
  ASSERT_TRUE(sealer.seal_one(plain, whole));
  const std::span<const std::uint8_t> parts[] = {std::span(plain).first(8), {}, std::span(plain).subspan(8, 992),
                                                 std::span(plain).subspan(1000)};
  ASSERT_TRUE(copy1.seal_one(parts, pieces));
  auto written = copy2.seal_into(plain, into);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, whole.size());
  into.resize(*written);
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(into, whole);

  // Opening in place: the plaintext replaces the start of the record body.
  std::span<std::uint8_t> body = std::span(whole).subspan(2);
  auto n = opener.open_into(body, body);
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), body.begin()));
}

TEST(NoiseTransport, RecordsThatDoNotOpen) {
  const std::string decrypt_failed =
      "a message from the peer did not decrypt, so the session is not trustworthy and has been closed";
  Sessions s = connected();
  std::vector<std::uint8_t> first, second;
  ASSERT_TRUE(s.initiator.sealer.seal_one(pattern(40), first));
  ASSERT_TRUE(s.initiator.sealer.seal_one(pattern(40), second));
  std::vector<std::uint8_t> body(first.begin() + 2, first.end());

  struct Case {
    const char* what;
    std::vector<std::uint8_t> body;
  };
  // Each case must be refused with the decrypt-failed text, leave `out` empty and keep the opener
  // at nonce 0. Sealing starts at nonce 0, so `second` was sealed under nonce 1 and opening it now
  // is out of order.
  std::vector<Case> cases = {
      {"shorter than a tag", std::vector<std::uint8_t>(15)},
      {"empty", {}},
      {"longer than 65535", std::vector<std::uint8_t>(65536)},
      {"out of order", std::vector<std::uint8_t>(second.begin() + 2, second.end())},
      {"cut by one byte", std::vector<std::uint8_t>(body.begin(), body.end() - 1)},
  };
  // A 40-byte plaintext gives a 56-byte body, so offsets 0 and 20 fall in the ciphertext and 55 is
  // the tag's last byte.
  for (std::size_t at : {0, 20, 55}) {
    cases.push_back({"one bit changed", body});
    cases.back().body[at] ^= 0x01;
  }
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    auto opened = s.responder.opener.open_one(c.body, out);
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(opened.error().text(), decrypt_failed) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
    EXPECT_EQ(s.responder.opener.nonce(), 0u) << c.what;
  }
  // The cipher decrypts before it checks the tag: a forgery must not leave its plaintext behind.
  std::vector<std::uint8_t> forged = body, into(body.size(), 0xEE);
  forged.back() ^= 0x01;
  ASSERT_FALSE(s.responder.opener.open_into(forged, into).has_value());
  const auto sealed = pattern(40);
  EXPECT_FALSE(std::equal(sealed.begin(), sealed.end(), into.begin())) << "plaintext left in the buffer";

  std::vector<std::uint8_t> out;
  EXPECT_TRUE(s.responder.opener.open_one(body, out).has_value()) << "a refusal does not use up the nonce";
}

// nonce_limit − 1 is the last nonce that seals. After it the sealer stands at nonce_limit.
// seal_one, seal_into and the pieces form then all fail with NonceExhausted, and none of them
// appends to `record`. The opener, which has reached nonce_limit too, refuses the next record as
// DecryptFailed.
TEST(NoiseTransport, TheLastNonceIsNeverUsed) {
  Sessions s = connected();
  s.initiator.sealer.set_nonce_for_testing(nonce_limit - 1);
  s.responder.opener.set_nonce_for_testing(nonce_limit - 1);
  std::vector<std::uint8_t> record;
  ASSERT_TRUE(s.initiator.sealer.seal_one(pattern(3), record).has_value());
  std::vector<std::uint8_t> plain;
  ASSERT_TRUE(s.responder.opener.open_one(std::span(record).subspan(2), plain).has_value());
  EXPECT_EQ(s.initiator.sealer.nonce(), nonce_limit);

  const std::size_t before = record.size();
  auto exhausted = s.initiator.sealer.seal_one(pattern(3), record);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().text(), "this session has encrypted as much as it safely can");
  EXPECT_EQ(record.size(), before);
  std::vector<std::uint8_t> into(64);
  EXPECT_EQ(s.initiator.sealer.seal_into(pattern(3), into).error().kind, CryptoError::Kind::NonceExhausted);
  const std::span<const std::uint8_t> parts[] = {std::span(record).first(1)};
  EXPECT_EQ(s.initiator.sealer.seal_one(parts, record).error().kind, CryptoError::Kind::NonceExhausted);
  EXPECT_EQ(record.size(), before);

  // A receiving half that has reached the last nonce opens nothing more.
  EXPECT_EQ(s.responder.opener.open_one(std::span(record).subspan(2), plain).error().kind,
            CryptoError::Kind::DecryptFailed);
}

}  // namespace
}  // namespace tavrik_crypto::noise
