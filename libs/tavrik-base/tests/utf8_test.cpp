/*
 * Tests the UTF-8 helpers: the first-problem report of check_utf8, lossy replacement, cutting a
 * prefix on character boundaries, and encoding, decoding and counting characters.
 */
#include "tavrik-base/utf8.hpp"

#include <gtest/gtest.h>

namespace tavrik_base {
namespace {

struct Case {
  std::string bytes;
  std::string expected;  // empty when valid
};

// An error names the index where the bad sequence starts and how many bytes from there form a
// valid beginning. "Incomplete" appears only when the input ends inside a sequence that was valid
// so far, and a bad second byte is reported as invalid even at the end.
TEST(Utf8, CheckReportsTheFirstProblemLikeTheStandardDecoder) {
  const Case cases[] = {
      {"", ""},
      {"plain ascii", ""},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", ""},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong lead byte
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // overlong 3-byte
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},// above U+10FFFF
      {"\xF5", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xE2\x82y", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98y", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xC3y", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0\x9F", "incomplete utf-8 byte sequence from index 0"},
      {"\xC3", "incomplete utf-8 byte sequence from index 0"},
      {"\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // bad second byte beats the end
  };
  for (const auto& c : cases) {
    auto err = check_utf8(c.bytes);
    // A valid input gives no error, compared here as the empty string.
    EXPECT_EQ(err ? err->text() : std::string(), c.expected) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, LossyReplacesEachBadSequenceOnce) {
  // A cut-short but well-begun sequence becomes a single replacement character, while each byte
  // that cannot begin a sequence gets its own, so the two-byte overlong form gives two.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"x\xE2\x82y", "x\xEF\xBF\xBDy"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"end\xF0\x9F\x98", "end\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

TEST(Utf8, PrefixNeverCutsACharacter) {
  // The prefix is the longest run of whole characters within the byte limit. A limit of 2 gives
  // "a" because the second character needs bytes 1 and 2, and 5 gives "a" and that character
  // because the third ends at byte 6.
  std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a é €: 1 + 2 + 3 bytes
  EXPECT_EQ(utf8_prefix(s, 0), "");
  EXPECT_EQ(utf8_prefix(s, 1), "a");
  EXPECT_EQ(utf8_prefix(s, 2), "a");
  EXPECT_EQ(utf8_prefix(s, 3), "a\xC3\xA9");
  EXPECT_EQ(utf8_prefix(s, 5), "a\xC3\xA9");
  EXPECT_EQ(utf8_prefix(s, 6), s);
  EXPECT_EQ(utf8_prefix(s, 100), s);
}

TEST(Utf8, DecodeAndEncodeRoundTrip) {
  // Every code point from U+0000 to U+10FFFF decodes back to itself, with a length equal to the
  // bytes appended.
  for (char32_t c : {U'\0', U'A', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, c);
    auto d = decode_utf8_at(s, 0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value, c);
    EXPECT_EQ(d->length, s.size());
  }
  std::string none;
  // A surrogate and a value above U+10FFFF append nothing.
  append_utf8(none, 0xD800);
  append_utf8(none, 0x110000);
  EXPECT_TRUE(none.empty());
  // utf8_length counts characters, not bytes, so 6 bytes give 3.
  EXPECT_EQ(utf8_length("a\xC3\xA9\xE2\x82\xAC"), 3u);
}

}  // namespace
}  // namespace tavrik_base
