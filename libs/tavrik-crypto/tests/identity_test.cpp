/*
 * Pins down how an identity is derived from a 32-byte seed. Golden values for the seed 00..1f fix
 * the static secret, public key, device id, short id and one derived secret, so any change to the
 * derivation fails here. Other tests check that only the seed and the purpose string matter, how
 * the short id is computed from the id's bytes, and which typed or pasted texts the fingerprint,
 * short id and hex parsers accept or refuse. A last check is that DeviceId works as a hash key.
 */
#include "tavrik-crypto/identity.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "tavrik-crypto/hex.hpp"
#include "test_util.hpp"

namespace tavrik_crypto::identity {
namespace {

using testing::hex_array;
using testing::to_hex;

// The bytes 0, 1, ..., 31; the golden values below belong to this seed.
Key counting_seed() {
  Key seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return seed;
}

// The first eight bytes are `value` and the rest are 0x42. The short-id tests use this to show
// that only those eight bytes count.
DeviceId id_starting_with(std::uint8_t value) {
  DeviceId id;
  id.bytes.fill(0x42);
  std::fill_n(id.bytes.begin(), 8, value);
  return id;
}

// These strings pin the output of the current derivation; they are not compared with any outside
// reference. Formatting a DeviceId with fmt gives its short id.
TEST(Identity, GoldenValuesFromTheSeed00To1f) {
  const Identity id = Identity::from_seed(counting_seed());
  EXPECT_EQ(to_hex(id.static_secret), "b4c9a69484afd0cf3b8321e906306f5f4af22a26c5d55bfdf418a60bd27b19b8");
  EXPECT_EQ(to_hex(id.public_key), "e474c857e17d3591f94b3f84154f48893c54b1f1bba8a0e03a1d26cef4c4fa40");
  EXPECT_EQ(to_hex(id.device_id.bytes), "4955f732ff5ceca4a9a1831bfd390ac49951ab4c64555a78033326ef6469f633");
  EXPECT_EQ(id.device_id.short_id(), "5361 9385 0532");
  EXPECT_EQ(fmt::format("{}", id.device_id), "5361 9385 0532");
  EXPECT_EQ(to_hex(id.derive_secret("Tavrik saved passwords v1")),
            "7db7e9b58086be747ebcf4e50881bd467529096900d50b3981a3e47b0b40d5b2");
  // An identity made from a seed has no key file path, and it keeps its seed.
  EXPECT_FALSE(id.key_path.has_value());
  EXPECT_EQ(id.seed, counting_seed());
}

TEST(Identity, DependsOnlyOnTheSeed) {
  const Identity a = Identity::from_seed(counting_seed());
  const Identity b = Identity::from_seed(counting_seed());
  EXPECT_EQ(a.static_secret, b.static_secret);
  EXPECT_EQ(a.public_key, b.public_key);
  EXPECT_EQ(a.device_id, b.device_id);
  EXPECT_EQ(a.derive_secret("Tavrik saved passwords v1"), b.derive_secret("Tavrik saved passwords v1"));

  Key other = counting_seed();
  // Flipping the lowest bit of the last byte is enough to change both the device id and the
  // derived secret.
  other[31] ^= 1;
  const Identity c = Identity::from_seed(other);
  EXPECT_NE(c.device_id, a.device_id);
  EXPECT_NE(c.derive_secret("Tavrik saved passwords v1"), a.derive_secret("Tavrik saved passwords v1"));
  EXPECT_NE(a.derive_secret("x"), a.derive_secret("y"));  // the purpose counts
}

// Eight 0xFF bytes read big-endian make 2^64−1 = 18446744073709551615. Modulo 10^12 that is
// 073709551615, which prints with its leading zero as "0737 0955 1615". The 0x42 bytes after the
// eighth leave it unchanged. A lone 7 in bytes[7] gives 7, so byte 7 is the least significant.
TEST(DeviceId, ShortIdIsBigEndianModulo10To12) {
  EXPECT_EQ(id_starting_with(0x00).short_id(), "0000 0000 0000");
  EXPECT_EQ(id_starting_with(0xFF).short_id_number(), 73'709'551'615u);
  EXPECT_EQ(id_starting_with(0xFF).short_id(), "0737 0955 1615");
  DeviceId seven;
  seven.bytes[7] = 7;
  EXPECT_EQ(seven.short_id(), "0000 0000 0007");
}

// 32 bytes give 64 lower-case hex digits in 16 groups of four, joined by 15 spaces: 64 + 15 = 79
// characters.
TEST(DeviceId, FingerprintIsSixteenGroupsOfFour) {
  const DeviceId id = Identity::from_seed(counting_seed()).device_id;
  const std::string fp = id.fingerprint();
  EXPECT_EQ(fp, "4955 f732 ff5c eca4 a9a1 831b fd39 0ac4 9951 ab4c 6455 5a78 0333 26ef 6469 f633");
  EXPECT_EQ(fp.size(), 79u);
  EXPECT_EQ(std::count(fp.begin(), fp.end(), ' '), 15);
}

// Accepted: either case, and white space anywhere, even inside a group. This includes CR/LF, tab,
// vertical tab, U+00A0 and U+3000. Refused: 63 or 66 digits, a non-hex letter, a hyphen, U+200B
// and empty text.
TEST(DeviceId, ParseFingerprintAcceptsWhatPeopleTypeOrPaste) {
  const std::string digits = "4955f732ff5ceca4a9a1831bfd390ac49951ab4c64555a78033326ef6469f633";
  const DeviceId expected{hex_array<32>(digits)};
  const std::string accepted[] = {
      expected.fingerprint(),
      digits,
      "4955F732FF5CECA4A9A1831BFD390AC49951AB4C64555A78033326EF6469F633",
      "  4955 f732 ff5c eca4 a9a1 831b fd39 0ac4\r\n9951 ab4c 6455 5a78\n0333 26ef 6469 f633 \n",
      "4955\xC2\xA0" "f732\xE3\x80\x80" "ff5c eca4a9a1831bfd390ac49951ab4c64555a78033326ef6469f633",  // U+00A0, U+3000
      "\t49 55f732ff5ceca4a9a1831bfd390ac49951ab4c64555a78033326ef6469f63 3\v",
  };
  for (const auto& text : accepted) EXPECT_EQ(DeviceId::parse_fingerprint(text), expected) << text;

  const std::string refused[] = {
      digits.substr(0, 63),
      digits + "00",
      digits.substr(0, 63) + "g",
      "4955-f732" + digits.substr(8),   // a hyphen is not white space
      "4955\xE2\x80\x8B" + digits.substr(4),  // nor is U+200B
      "",
  };
  for (const auto& text : refused) EXPECT_EQ(DeviceId::parse_fingerprint(text), std::nullopt) << text;
}

// Putting i into the first two seed bytes gives 200 different ids; each must come back unchanged
// from fingerprint() followed by parse_fingerprint().
TEST(DeviceId, FingerprintRoundTripsForManyIds) {
  for (int i = 0; i < 200; ++i) {
    Key seed{};
    seed[0] = static_cast<std::uint8_t>(i);
    seed[1] = static_cast<std::uint8_t>(i >> 8);
    const DeviceId id = Identity::from_seed(seed).device_id;
    EXPECT_EQ(DeviceId::parse_fingerprint(id.fingerprint()), id);
  }
}

// Spaces, hyphens and underscores are removed, but tabs and non-ASCII spaces are not. Then one to
// twelve ASCII digits give their value, leading zeros included. Empty text, text with only
// separators, a sign, a letter, a non-ASCII digit or a thirteenth digit give nullopt.
TEST(DeviceId, ParseShortIdTable) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"536193850532", 536193850532u},
      {"5361 9385 0532", 536193850532u},
      {"5361-9385_0532", 536193850532u},
      {" 5361  9385 0532 ", 536193850532u},
      {"0000 0000 0000", 0u},
      {"000000000000", 0u},
      {"0737 0955 1615", 73709551615u},
      {"9999 9999 9999", 999999999999u},
      {"7", 7u},
      {"", std::nullopt},
      {"---", std::nullopt},
      {"  _ ", std::nullopt},
      {"5361938505321", std::nullopt},  // 13 digits
      {"5361 93a5 0532", std::nullopt},
      {"+536193850532", std::nullopt},
      {"5361\t9385\t0532", std::nullopt},  // a tab is not removed
      {"5361\xC2\xA0" "9385", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(DeviceId::parse_short_id(text), expected) << text;
}

// Two ids equal to id 1 collapse into one entry, which needs std::hash and operator== for DeviceId
// to agree.
TEST(DeviceId, UsableAsAHashKey) {
  std::unordered_set<DeviceId> ids{id_starting_with(1), id_starting_with(2), id_starting_with(1)};
  EXPECT_EQ(ids.size(), 2u);
}

// from_hex trims white space, U+3000 included, only at the ends, and takes either case. Empty or
// blank text gives an empty vector. An odd digit count, a non-hex character, an inner space or a
// sign gives nullopt.
TEST(FromHex, TrimsAndDecodesEitherCase) {
  const std::pair<const char*, std::optional<std::vector<std::uint8_t>>> cases[] = {
      {"  0aFF  ", std::vector<std::uint8_t>{0x0A, 0xFF}},
      {"\xE3\x80\x80" "00ff\n", std::vector<std::uint8_t>{0x00, 0xFF}},
      {"", std::vector<std::uint8_t>{}},
      {"    ", std::vector<std::uint8_t>{}},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"0a ff", std::nullopt},  // white space inside is not removed
      {"+1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(from_hex(text), expected) << text;
}

}  // namespace
}  // namespace tavrik_crypto::identity
