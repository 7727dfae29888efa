// The cells of the history table that are computed: durations, start times and machine names.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "commands/history_cells.hpp"
#include "format.hpp"

namespace tavrik::past {
namespace {

TEST(HistoryCells, Lasted) {
  const std::pair<std::uint64_t, std::string> rows[] = {
      {0, "0s"},          {59, "59s"},         {60, "1m 0s"},     {61, "1m 1s"},
      {3599, "59m 59s"},  {3600, "1h 0m"},     {3725, "1h 2m"},   {86399, "23h 59m"},
      {360000, "100h 0m"}, {UINT64_MAX, "5124095576030431h 0m"},
  };
  for (const auto& [seconds, cell] : rows) EXPECT_EQ(lasted_cell(seconds), cell) << seconds;
}

TEST(HistoryCells, When) {
  const std::pair<std::uint64_t, std::string> rows[] = {
      {0, "1970-01-01 00:00"},
      {59, "1970-01-01 00:00"},
      {951782400, "2000-02-29 00:00"},
      {1796878440, "2026-12-10 04:54"},
      {253402300799, "9999-12-31 23:59"},
      {253402300800, "10000-01-01 00:00"},
  };
  for (const auto& [seconds, cell] : rows) EXPECT_EQ(format::utc_minute(seconds), cell) << seconds;
}

TEST(HistoryCells, Machine) {
  const std::pair<std::string, std::string> rows[] = {
      {"", "-"},
      {"box", "box"},
      {std::string(22, 'x'), std::string(22, 'x')},
      {std::string(23, 'x'), fmt::format("{}\u2026", std::string(21, 'x'))},
      // Characters, not bytes: 22 two-byte characters fit, 23 are cut on a character boundary.
      {"\u00e9" + std::string(21, 'y'), "\u00e9" + std::string(21, 'y')},
      {fmt::format("{}\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", std::string(11, 'a')),
       fmt::format("{}\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026", std::string(11, 'a'))},
      // A name the terminal would act on is shown escaped, and the escaped form is what is cut.
      {"desk\x1b[2J", "\"desk\\u{1b}[2J\""},
      {"line one\nline two\x1b]0;title\x07", "\"line one\\nline two\\u\u2026"},
      {"\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5"
       "\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5"
       "\U0001F5A5\U0001F5A5\U0001F5A5",
       "\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5"
       "\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5\U0001F5A5"
       "\U0001F5A5\u2026"},
  };
  for (const auto& [name, cell] : rows) {
    EXPECT_EQ(machine_cell(name), cell) << name;
    EXPECT_LE(format::char_count(machine_cell(name)), 22u) << name;
  }
}

}  // namespace
}  // namespace tavrik::past
