/*
 * Tests the password module: a challenge's answer is a proof computed from an Argon2id hash and a
 * per-session Binding, cost settings are checked before any hashing, and PasswordVerifier is
 * created, verified against and stored as one text line. Golden hex values pin the derivation, and
 * one test compares the hash against libsodium's crypto_pwhash directly. Tests that swap the
 * entropy source put the previous one back before asserting, so a failed assertion cannot leave
 * the stub installed.
 */
#include "tavrik-crypto/password.hpp"

#include <gtest/gtest.h>
#include <sodium/crypto_pwhash.h>

#include <cerrno>

#include "tavrik-crypto/random.hpp"
#include "test_util.hpp"

namespace tavrik_crypto::password {
namespace {

using testing::filled;
using testing::hex_array;
using testing::to_hex;

// These tests show that the p1 hash is the golden password under the counting salt with costs
// 19456/2/1, and the p4 hash uses 1024/3/4. The proof is proof(p1 hash, 32 bytes of 0xAA).
constexpr std::string_view golden_password = "correct horse";
constexpr const char* golden_hash_p1 = "d00b90c40f918cf889780d7d3a9ec3c2b1719df87dc5e4d4d93ea6163db04e17";
constexpr const char* golden_hash_p4 = "90b2db8be7d84dcfa2ea4c6bf6483191646d4d8e9cb83490ea9bba076c4502e4";
constexpr const char* golden_proof = "ccc97ab4e2e24421b4d555cef55b2a4f4860dd55d1d98bd1be7f0287dcdd4e79";

// Salt bytes 0, 1, 2 and so on, so the salt is fixed; its text form is "000102…0f".
Salt counting_salt() {
  Salt salt;
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  return salt;
}

PasswordChallenge challenge(std::uint32_t m, std::uint32_t t, std::uint32_t p) {
  return PasswordChallenge{counting_salt(), m, t, p};
}

// Turns a result into a comparable string. A success gives a placeholder that never equals an
// error text, so an unexpected success fails the comparison.
std::string error_text(const std::expected<Proof, CryptoError>& result) {
  return result ? std::string("(a proof)") : result.error().text();
}

TEST(Password, GoldenHashesAndProof) {
  // Checks proof() alone, straight from the stored hash with no Argon2id run, before the slower
  // full answers are checked.
  const Binding binding = filled<32>(0xAA);
  EXPECT_EQ(to_hex(proof(hex_array<32>(golden_hash_p1), binding)), golden_proof);

  // The challenge's answer is proof(Argon2id(...)), so these pin the Argon2id hashes too.
  auto p1 = challenge(19456, 2, 1).answer(golden_password, binding);
  ASSERT_TRUE(p1.has_value()) << error_text(p1);
  EXPECT_EQ(to_hex(*p1), golden_proof);

  auto p4 = challenge(1024, 3, 4).answer(golden_password, binding);
  ASSERT_TRUE(p4.has_value()) << error_text(p4);
  EXPECT_EQ(*p4, proof(hex_array<32>(golden_hash_p4), binding));
}

TEST(Password, OneLaneAgreesWithLibsodiumsArgon2id) {
  const std::string_view password = "tr0ub4dor & 3";
  const Salt salt = counting_salt();
  Hash expected{};
  // crypto_pwhash takes memory in bytes and uses one lane, so 4096 * 1024 bytes with 3 passes
  // matches a challenge of m_cost 4096, t_cost 3, p_cost 1: m_cost counts KiB.
  ASSERT_EQ(crypto_pwhash(expected.data(), expected.size(), password.data(), password.size(), salt.data(), 3,
                          std::size_t{4096} * 1024, crypto_pwhash_ALG_ARGON2ID13),
            0);
  const Binding binding = filled<32>(0x17);
  auto answer = PasswordChallenge{salt, 4096, 3, 1}.answer(password, binding);
  ASSERT_TRUE(answer.has_value()) << error_text(answer);
  EXPECT_EQ(*answer, proof(expected, binding));
}

TEST(Password, LengthIsCountedInBytesAndCheckedFirst) {
  const Binding binding{};
  std::string three_byte_chars;
  // Each euro sign is three UTF-8 bytes, so 90 characters come to 270 bytes, past the limit.
  for (int i = 0; i < 90; ++i) three_byte_chars += "\xE2\x82\xAC";  // 90 characters, 270 bytes
  const std::pair<std::string, std::string> cases[] = {
      {"", "the password is empty"},
      {std::string(257, 'x'), "the password is too long"},
      {three_byte_chars, "the password is too long"},
  };
  for (const auto& [password, text] : cases) {
    EXPECT_EQ(error_text(challenge(8, 1, 1).answer(password, binding)), text);
    // The length decides before absurd costs do.
    EXPECT_EQ(error_text(challenge(1u << 31, 0, 99).answer(password, binding)), text);
  }
  // 256 bytes passes while 257 fails, so the limit is 256 bytes inclusive.
  EXPECT_TRUE(challenge(8, 1, 1).answer(std::string(256, 'x'), binding).has_value());
}

TEST(Password, CostLimits) {
  const char* const ok = "";
  const char* const too_much = "the other machine asked for more password work than is reasonable";
  const char* const unusable = "the password settings are not usable";
  // The cases show the limits: m_cost at most 65536, t_cost and p_cost at most 16, t_cost and
  // p_cost at least 1, and m_cost at least 8 per lane. So p = 2 needs m ≥ 16 (15 fails), and p =
  // 16 needs 128 (127 fails).
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, const char*> cases[] = {
      {65536, 16, 16, ok},      {16, 1, 2, ok},           {8, 1, 1, ok},          {19456, 2, 1, ok},
      {65537, 2, 1, too_much},  {19456, 17, 1, too_much}, {19456, 2, 17, too_much},
      {65537, 0, 0, too_much},  // the upper limits are checked before the lower ones
      {19456, 0, 1, unusable},  {19456, 2, 0, unusable},  {7, 1, 1, unusable},    {15, 1, 2, unusable},
      {127, 1, 16, unusable},
  };
  for (const auto& [m, t, p, text] : cases) {
    auto problem = cost_problem(m, t, p);
    EXPECT_EQ(problem ? problem->text() : "", text) << m << " " << t << " " << p;
    // Only refused settings go through answer(), so costly accepted ones such as 65536 KiB with 16
    // passes are checked by cost_problem alone and never hashed.
    if (*text != '\0') {
      auto answer = challenge(m, t, p).answer("pw", Binding{});
      ASSERT_FALSE(answer.has_value());
      // answer() refuses bad costs with the Password kind and the same text that cost_problem
      // gives.
      EXPECT_EQ(answer.error().kind, CryptoError::Kind::Password);
      EXPECT_EQ(answer.error().text(), text);
    }
  }
  // The smallest two-lane setting is hashed for real, to show the limit it passes also works in
  // Argon2id.
  EXPECT_TRUE(challenge(16, 1, 2).answer("pw", Binding{}).has_value());
}

TEST(PasswordVerifier, VerifiesTheAnswerToItsOwnChallenge) {
  auto first = PasswordVerifier::create("open sesame");
  auto second = PasswordVerifier::create("open sesame");
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Each create() draws a fresh salt, so the same password gives a different salt and hash each
  // time.
  EXPECT_NE(first->salt, second->salt);
  EXPECT_NE(first->hash, second->hash);

  const Binding binding = filled<32>(0x5C);
  for (const PasswordVerifier& v : {*first, *second}) {
    // create() uses 19456 KiB, 2 passes and 1 lane.
    EXPECT_EQ(v.m_cost, 19456u);
    EXPECT_EQ(v.t_cost, 2u);
    EXPECT_EQ(v.p_cost, 1u);
    auto answer = PasswordChallenge{v.salt, v.m_cost, v.t_cost, v.p_cost}.answer("open sesame", binding);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(v.verify(binding, *answer));

    Binding other = binding;
    // Changes only the last bit of the binding.
    other[31] ^= 0x01;
    EXPECT_FALSE(v.verify(other, *answer));  // a proof is bound to one session
    // Bits 0 and 7 are the two ends of the first byte, 128 is the low bit of byte 16, and 255 is
    // the high bit of the last byte.
    for (std::size_t bit : {0, 7, 128, 255}) {
      Proof flipped = *answer;
      flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(v.verify(binding, flipped)) << bit;
    }
    // This password differs only in the case of its last letter.
    auto wrong = PasswordChallenge{v.salt, v.m_cost, v.t_cost, v.p_cost}.answer("open sesamE", binding);
    EXPECT_FALSE(v.verify(binding, *wrong));
  }
}

// Two verifiers made with one salt answer one challenge: the hash is the golden Argon2id of the
// default costs, and the salt is the one given, not a fresh one.
TEST(PasswordVerifier, WithAGivenSalt) {
  auto made = PasswordVerifier::with_salt(golden_password, counting_salt());
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->salt, counting_salt());
  // Equal to the golden 19456/2/1 hash, which shows the defaults are those costs.
  EXPECT_EQ(to_hex(made->hash), golden_hash_p1);
  EXPECT_EQ(made->m_cost, default_m_cost);
  EXPECT_EQ(made->t_cost, default_t_cost);
  EXPECT_EQ(made->p_cost, default_p_cost);

  auto empty = PasswordVerifier::with_salt("", counting_salt());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "the password is empty");
}

// An entropy source that always fails with EIO, so the error text carries the system's message for
// it.
int refuse_entropy(void*, std::size_t) {
  errno = EIO;
  return -1;
}

TEST(PasswordVerifier, CreateRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "the password is empty"},
      {std::string(257, 'y'), "the password is too long"},
  };
  for (const auto& [password, text] : cases) {
    auto made = PasswordVerifier::create(password);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), text);
  }

  // The salt is drawn before the password is looked at.
  const EntropySource previous = set_entropy_source(&refuse_entropy);
  auto made = PasswordVerifier::create("");
  set_entropy_source(previous);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, CryptoError::Kind::NoRandomness);
  EXPECT_EQ(made.error().text(), "the operating system would not provide random bytes: Input/output error");
}

TEST(PasswordVerifier, TextForm) {
  const std::string salt = "000102030405060708090a0b0c0d0e0f";
  const std::string hash = golden_hash_p1;
  const PasswordVerifier v{hex_array<32>(hash), counting_salt(), 19456, 2, 1};
  // Text form: salt hex, then m, t and p in decimal, then hash hex, with single spaces between.
  EXPECT_EQ(v.to_line(), salt + " 19456 2 1 " + hash);
  EXPECT_EQ(PasswordVerifier::from_line(v.to_line()), v);

  // A t_cost of 0 and a 4294967295 m_cost would fail cost_problem, yet they round-trip, because
  // from_line applies no limits.
  const PasswordVerifier odd{filled<32>(0xEE), filled<16>(0x01), 4294967295u, 0, 77};
  EXPECT_EQ(PasswordVerifier::from_line(odd.to_line()), odd);  // no limits applied when reading

  // Accepted: any whitespace between fields, uppercase hex, leading plus signs, and extra text
  // after the hash. Refused: wrong salt or hash lengths, negative values, values over 32 bits and
  // missing fields.
  const std::pair<std::string, bool> cases[] = {
      {"  " + salt + "\t19456  2 1\n" + hash + "  ", true},
      {"000102030405060708090A0B0C0D0E0F 19456 2 1 " + hash, true},
      {salt + " +19456 +2 +1 " + hash, true},
      {salt + " 19456 2 1 " + hash + " extra", true},
      {salt.substr(2) + " 19456 2 1 " + hash, false},  // 15-byte salt
      {salt + "10 19456 2 1 " + hash, false},          // 17-byte salt
      {salt + " 19456 2 1 " + hash.substr(2), false},  // 31-byte hash
      {salt + " 19456 2 1 " + hash + "ee", false},     // 33-byte hash
      {salt + " -1 2 1 " + hash, false},
      {salt + " 4294967296 2 1 " + hash, false},
      {salt + " 19456 2 1", false},
      {salt + " 19456 2 " + hash, false},
      {"", false},
  };
  for (const auto& [line, accepted] : cases) {
    auto read = PasswordVerifier::from_line(line);
    EXPECT_EQ(read.has_value(), accepted) << line;
    // Every accepted line here spells the same verifier v, so each one must parse back to it.
    if (read && accepted) {
      EXPECT_EQ(*read, v) << line;
    }
  }
}

}  // namespace
}  // namespace tavrik_crypto::password
