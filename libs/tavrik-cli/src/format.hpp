#pragma once
// Text layout shared by every `tavrik` command: columns, sizes, durations, quoting, quantiles and
// dates, so that all consoles and reports look alike.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrik::format {

// Banners and command reports put values in the 18th column; the connect report and the
// diagnostics in the 24th.
inline constexpr std::size_t kBannerColumn = 18;
inline constexpr std::size_t kReportColumn = 24;

// Number of characters (Unicode scalar values); an invalid byte counts as one.
std::size_t char_count(std::string_view text);

// Pads with spaces to `width` characters. A longer text is kept whole (it pushes what follows).
// Widths count characters, not display cells: a CJK character or an emoji counts as one.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

// "  {label}{value}" with the label padded so that the value starts in `column` (1-based).
std::string labelled(std::string_view label, std::string_view value, std::size_t column);

// Byte counts: "1023 B", "1.0 KB", "1024.0 KB", "1.0 MB", … up to TB, steps of 1024.
std::string human_size(std::uint64_t bytes);

// Durations: below 1000 µs "{n} us", else milliseconds with two decimals, "12.35 ms".
std::string micros(std::uint64_t microseconds);

// Fixed-point text with `decimals` digits, correctly rounded from the value given;
// not-a-number reads "NaN", infinities "inf" and "-inf".
std::string fixed(double value, int decimals);
std::string fixed(float value, int decimals);

// The text between double quotes, with a backslash before `"` and `\`, and control and other
// invisible characters written as escapes (\n, \r, \t, \0, \u{1b}), so that what a user typed
// is shown unambiguously. Invalid UTF-8 bytes are shown as \x{ff}.
std::string quote(std::string_view text);

// Text another machine chose (its name, a file name, a chat line) made safe to print: as it
// stands when quote() would escape nothing in it, else quote()'s whole form. No control character
// reaches the terminal, no line feed breaks a line, and an escaped text cannot pass for a plain one.
std::string printable(std::string_view text);

// The element of ascending `sorted` values at round((n - 1) × p), the product taken in 32-bit
// floating point and halves rounded away from zero, at most n - 1; 0 for no values.
std::uint64_t quantile(std::span<const std::uint64_t> sorted, float p);

// Unix seconds as "YYYY-MM-DD HH:MM" in UTC on the proleptic Gregorian calendar; the year has at
// least four digits.
std::string utc_minute(std::uint64_t unix_seconds);

// The two lines that describe one display in `tavrik list` and in the host's banner:
// "  {id:<20} {width:>5}x{height:<5} at ({x},{y})  scale {scale:.2}[  [primary]]" and the name
// under the width column.
struct DisplayRow {
  std::string_view id;
  std::string_view name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1.0f;
  bool primary = false;
};
std::string display_line(const DisplayRow& row);
std::string display_name_line(const DisplayRow& row);

}  // namespace tavrik::format
