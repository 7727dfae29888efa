/*
 * Checks the text helpers that the command-line reports use: padded and labelled columns, byte
 * sizes, durations, rounded numbers, escaping of untrusted text, quantiles, UTC minutes and
 * display rows. Each test pairs inputs with the exact text expected, so any change to a format
 * shows up as a failing row. The helpers are free functions that share no state here, so the tests
 * can run in any order. Every list passed to quantile is in ascending order.
 */
#include "format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tavrik::format {
namespace {

// A valid UTF-8 sequence counts as one character whatever its byte length or width on screen, and
// so does each invalid byte. Text already at or past the width comes back whole and is not cut.
TEST(Format, PaddingCountsCharactersNotBytesOrDisplayCells) {
  EXPECT_EQ(pad_right("null", 10), "null      ");
  EXPECT_EQ(pad_right("averyverylongname", 10), "averyverylongname");  // pushes the rest of the line
  EXPECT_EQ(pad_right("\xC3\xA9t\xC3\xA9", 5), "\xC3\xA9t\xC3\xA9  ");     // "été": 3 characters, 5 bytes
  EXPECT_EQ(pad_right("\xE6\xBC\xA2\xE5\xAD\x97", 4), "\xE6\xBC\xA2\xE5\xAD\x97  ");  // two CJK characters count 2
  EXPECT_EQ(pad_right("\xF0\x9F\x98\x80", 2), "\xF0\x9F\x98\x80 ");       // an emoji counts 1
  EXPECT_EQ(pad_right("a\xFF", 3), "a\xFF ");                            // an invalid byte counts 1
  EXPECT_EQ(pad_left("42", 5), "   42");
  EXPECT_EQ(pad_left("123456", 5), "123456");
}

// The value's index is the column minus one. The two-space indent and the 20 letters of "delivered
// per second" fill 22 places, one space follows, and the value lands at index 23, the same index
// as in "  damage tracking      yes".
TEST(Format, LabelsPutValuesInTheirColumn) {
  const std::string diagnostic = labelled("damage tracking", "yes", kReportColumn);
  EXPECT_EQ(diagnostic, "  damage tracking      yes");
  EXPECT_EQ(diagnostic.find("yes"), kReportColumn - 1);
  EXPECT_EQ(labelled("delivered per second", "1.0", kReportColumn), "  delivered per second 1.0");
  const std::string banner = labelled("this computer", "x", kBannerColumn);
  EXPECT_EQ(banner, "  this computer  x");
  EXPECT_EQ(banner.find('x'), kBannerColumn - 1);
}

// At or above 1024 bytes the value is divided by 1024 per step and shown with one decimal. 1048575
// bytes is still under one MB, so it shows as 1024.0 KB. TB is the last unit, so larger sizes grow
// in TB.
TEST(Format, HumanSizeStepsBy1024UpToTerabytes) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {std::uint64_t{1} << 30, "1.0 GB"},
      {std::uint64_t{1} << 50, "1024.0 TB"},
      {std::uint64_t{1} << 60, "1048576.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human_size(bytes), text) << bytes;
}

// Below 1000 the value is whole microseconds. From 1000 up it is milliseconds with two decimals
// and no larger unit, so 2500000 reads 2500.00 ms.
TEST(Format, DurationsSwitchToMillisecondsAt1000Micros) {
  EXPECT_EQ(micros(0), "0 us");
  EXPECT_EQ(micros(999), "999 us");
  EXPECT_EQ(micros(1000), "1.00 ms");
  EXPECT_EQ(micros(12345), "12.35 ms");  // 12.345 is stored a little above the half
  EXPECT_EQ(micros(2500000), "2500.00 ms");
}

// fixed rounds the exact binary value, and an exact tie goes to even: 12.5 with no decimals gives
// 12, and 0.125 with two gives 0.12.
TEST(Format, FixedIsCorrectlyRoundedAndNamesNaN) {
  EXPECT_EQ(fixed(0.05f, 1), "0.1");  // 0.05f is 0.0500000007…
  EXPECT_EQ(fixed(0.125, 2), "0.12");  // an exact half goes to even
  EXPECT_EQ(fixed(1.0f / 3.0f, 2), "0.33");
  EXPECT_EQ(fixed(59.94f, 1), "59.9");
  EXPECT_EQ(fixed(12.5, 0), "12");
  EXPECT_EQ(fixed(std::numeric_limits<float>::quiet_NaN(), 1), "NaN");
  EXPECT_EQ(fixed(std::numeric_limits<double>::infinity(), 1), "inf");
}

TEST(Format, QuoteEscapesWhatCannotBeSeen) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Users", "\"C:\\\\Users\""},
      {"a\nb\r\tc", "\"a\\nb\\r\\tc\""},
      {std::string("nul\0!", 5), "\"nul\\0!\""},
      {"\x1b[31m", "\"\\u{1b}[31m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                // printable letters stay as they are
      {"\xE2\x80\xAE" "evil", "\"\\u{202e}evil\""},      // a right-to-left override is shown
      {"\xFF", "\"\\x{ff}\""},
      {"it's", "\"it's\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quote(text), expected) << expected;
}

// What a peer chose stands as it is unless something in it would be escaped; then it is quoted
// whole, so an escaped name cannot pass for a plain one.
TEST(Format, PrintableQuotesOnlyWhatNeedsIt) {
  // An empty name stays empty. A single escape anywhere, such as the backslash in "it's a \n",
  // quotes the whole string.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Salle de r\xC3\xA9union", "Salle de r\xC3\xA9union"},
      {"it's a \\n", "\"it's a \\\\n\""},
      {"\"quoted\"", "\"\\\"quoted\\\"\""},
      {"desk\x1b]0;owned\x07", "\"desk\\u{1b}]0;owned\\u{7}\""},
      {"two\nlines", "\"two\\nlines\""},
      {"\xE2\x80\xAE" "evil", "\"\\u{202e}evil\""},
      {"bad \xFF", "\"bad \\x{ff}\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(printable(text), expected) << expected;
}

// The index is (size − 1) × p in float, rounded half away from zero, and an empty list gives 0.
// With two values, 1 × 0.5 = 0.5 rounds to index 1, so the result is 20.
TEST(Format, QuantilesRoundTheIndexInSinglePrecision) {
  std::vector<std::uint64_t> none;
  EXPECT_EQ(quantile(none, 0.5f), 0u);
  std::vector<std::uint64_t> one{7};
  EXPECT_EQ(quantile(one, 0.95f), 7u);
  std::vector<std::uint64_t> two{10, 20};
  EXPECT_EQ(quantile(two, 0.5f), 20u);  // index 0.5 rounds away from zero
  std::vector<std::uint64_t> values;
  for (std::uint64_t i = 0; i < 21; ++i) values.push_back(i * 100);
  EXPECT_EQ(quantile(values, 0.5f), 1000u);   // index 10
  EXPECT_EQ(quantile(values, 0.95f), 1900u);  // 20 × 0.95 = 19
  EXPECT_EQ(quantile(values, 1.0f), 2000u);
  std::vector<std::uint64_t> eleven(11);
  for (std::uint64_t i = 0; i < 11; ++i) eleven[i] = i;
  // 10 × 0.95f rounds to 9.5 in single precision (in double it stays just under 9.5): index 10.
  EXPECT_EQ(quantile(eleven, 0.95f), 10u);
}

// Seconds are cut down to the minute. Years past 9999 print with five digits, and even UINT64_MAX
// gives some text.
TEST(Format, UtcMinutes) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00"},
      {59, "1970-01-01 00:00"},
      {951782400, "2000-02-29 00:00"},
      {1796878440, "2026-12-10 04:54"},
      {253402300799, "9999-12-31 23:59"},
      {253402300800, "10000-01-01 00:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(utc_minute(seconds), text) << seconds;
  EXPECT_FALSE(utc_minute(UINT64_MAX).empty());
}

// Shorter identifiers are padded so the size columns line up. A longer one pushes the rest of the
// row right after one space. Negative positions print with their sign, and only the primary row
// gets the tag.
TEST(Format, DisplayRows) {
  struct Case {
    DisplayRow row;
    const char* line;
  };
  const Case cases[] = {
      {{"null:display:0", "Synthetic Display", 0, 0, 1920, 1080, 1.0f, true},
       "  null:display:0        1920x1080  at (0,0)  scale 1.00  [primary]"},
      {{"left", "Left", -1920, -8, 800, 600, 1.25f, false}, "  left                   800x600   at (-1920,-8)  scale 1.25"},
      {{"an:identifier:longer:than:twenty", "Wide", 0, 0, 123456, 7, 2.0f, false},
       "  an:identifier:longer:than:twenty 123456x7     at (0,0)  scale 2.00"},
  };
  for (const auto& [row, line] : cases) EXPECT_EQ(display_line(row), line);
  EXPECT_EQ(display_name_line(cases[0].row), "                       Synthetic Display");
  // The name stands under the width column.
  EXPECT_EQ(display_name_line(cases[0].row).find('S'), display_line(cases[0].row).find("1920") - 1);
}

}  // namespace
}  // namespace tavrik::format
