/*
 * Tests the text helpers. Trimming and splitting use Unicode white space and keep invalid bytes,
 * and lines end at line feeds, with a carriage return dropped only before one. Tab splitting keeps
 * empty fields, integer parsing is strict, floats print without exponents, and the tests also
 * cover ASCII-only case handling, hex and OS error texts.
 */
#include "tavrik-base/text.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tavrik-base/os_error.hpp"

namespace tavrik_base {
namespace {

TEST(Text, TrimAndSplitUseUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  \t\r\n x y \n"), "x y");
  // Multi-byte white space is removed as whole sequences.
  EXPECT_EQ(trim("\xC2\xA0" "ab" "\xE3\x80\x80"), "ab");            // U+00A0, U+3000
  EXPECT_EQ(trim("\xE2\x80\x8B" "ab"), "\xE2\x80\x8B" "ab");         // U+200B is not white space
  // Bytes that are not valid UTF-8 count as neither white space nor removable, so trimming stops
  // at them.
  EXPECT_EQ(trim("\x80 ab \xFF"), "\x80 ab \xFF");                   // invalid bytes are kept
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
  EXPECT_EQ(trim("   "), "");

  // The line and paragraph separator characters count as white space too, and a run of white space
  // yields no empty part.
  auto parts = split_white_space(" one\ttwo\xE2\x80\xA8three\xC2\x85 ");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "one");
  EXPECT_EQ(parts[1], "two");
  EXPECT_EQ(parts[2], "three");
  EXPECT_TRUE(split_white_space(" \t ").empty());
}

TEST(Text, LinesEndAtLineFeedsAndLoseTheCarriageReturnBeforeOne) {
  std::vector<std::pair<std::size_t, std::string>> seen;
  // Lines are numbered from 1, and an empty line between two line feeds is still reported. A
  // carriage return at the very end, with no line feed after it, stays in the last line.
  for_each_line("a\r\nb\n\nc\r", [&](std::size_t n, std::string_view l) { seen.emplace_back(n, l); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::string>>{{1, "a"}, {2, "b"}, {3, ""}, {4, "c\r"}}));
  using Lines = std::vector<std::string_view>;
  // Empty input gives no lines, a lone line feed gives one empty line, and a final line feed does
  // not start another line.
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("\n"), Lines{""});
  EXPECT_EQ(split_lines("one\r\n\r\ntwo\n"), (Lines{"one", "", "two"}));
  EXPECT_EQ(split_lines("\r"), Lines{"\r"});
}

TEST(Text, TabFieldsKeepEmptyOnes) {
  using Fields = std::vector<std::string_view>;
  // Unlike line splitting, n tabs always give n + 1 fields, so empty input gives one empty field
  // and a trailing tab gives an empty last field.
  EXPECT_EQ(split_tabs(""), Fields{""});
  EXPECT_EQ(split_tabs("a"), Fields{"a"});
  EXPECT_EQ(split_tabs("a\t"), (Fields{"a", ""}));
  EXPECT_EQ(split_tabs("\ta\t\tb c"), (Fields{"", "a", "", "b c"}));
}

TEST(Text, UnsignedParsingIsStrict) {
  // One leading plus and leading zeros are accepted. One past the type's maximum, empty text, a
  // lone or doubled plus, a minus, surrounding spaces, trailing letters and bytes outside ASCII
  // all fail.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"0", 0u},          {"7", 7u},          {"+2", 2u},       {"007", 7u},
      {"4294967295", 4294967295u},            {"4294967296", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt}, {"-1", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1a", std::nullopt}, {"\xD9\xA1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_unsigned<std::uint32_t>(text), expected) << text;
  EXPECT_EQ(parse_unsigned<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(parse_unsigned<std::uint16_t>("65536"), std::nullopt);
}

TEST(Text, SignedParsing) {
  // Each bound parses, one past either bound fails, and a sign must be followed directly by
  // digits.
  EXPECT_EQ(parse_signed<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(parse_signed<std::int32_t>("+2147483647"), INT32_MAX);
  EXPECT_EQ(parse_signed<std::int32_t>("2147483648"), std::nullopt);
  EXPECT_EQ(parse_signed<std::int32_t>("-2147483649"), std::nullopt);
  EXPECT_EQ(parse_signed<std::int32_t>("-+1"), std::nullopt);
  EXPECT_EQ(parse_signed<std::int32_t>("-"), std::nullopt);
}

TEST(Text, FloatsAreShortestAndNeverUseExponents) {
  // Each value prints as its shortest round-tripping form written out in full, so 1e20 gives 21
  // digits and 1e-7 keeps its zeros. NaN and the infinities print as fixed words.
  const std::pair<double, const char*> doubles[] = {
      {1.0, "1"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e20, "100000000000000000000"}, {1e-7, "0.0000001"},
      {NAN, "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"},
  };
  for (const auto& [v, text] : doubles) EXPECT_EQ(format_float(v), text);
  // A float is printed by its own shortest form, so 0.1f gives "0.1" rather than the digits of its
  // widened double value.
  EXPECT_EQ(format_float(0.1f), "0.1");
  EXPECT_EQ(format_float(3.4028235e38f), "340282350000000000000000000000000000000");
}

TEST(Text, CaseHexAndOsErrors) {
  // Only ASCII letters change case, and bytes above ASCII stay as they are.
  EXPECT_EQ(ascii_lower("AbC-\xC3\x89"), "abc-\xC3\x89");
  EXPECT_TRUE(equals_ignore_ascii_case("Tavrik", "tAVRIK"));
  EXPECT_FALSE(equals_ignore_ascii_case("Tavrik", "Tavri"));
  const std::uint8_t bytes[] = {0x00, 0x0a, 0xff};
  EXPECT_EQ(to_hex(bytes), "000aff");
  // An OS error reads as the system message followed by "(os error N)", while a plain message is
  // its own text.
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(OsError::message("connection timed out").text(), "connection timed out");
}

}  // namespace
}  // namespace tavrik_base
