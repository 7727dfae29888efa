#pragma once
// Small text helpers shared by every layer: Unicode white space, strict number parsing,
// ASCII case folding, number formats and hexadecimal.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik_base {

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes white space (Unicode, decoded from UTF-8) from both ends; invalid bytes are not white space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The non-empty runs between white space.
std::vector<std::string_view> split_white_space(std::string_view text);

// Calls `each(number, line)` for every line, numbered from 1: lines end at a line feed, a carriage
// return just before it is dropped, and a final line feed starts no further line. Not trimmed.
template <class F>
void for_each_line(std::string_view text, F&& each) {
  std::size_t number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(++number, line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The lines of `text` by the same rule.
std::vector<std::string_view> split_lines(std::string_view text);

// The fields between tab characters, empty ones included: never fewer than one ("" gives one
// empty field, "a\t" gives "a" and "").
std::vector<std::string_view> split_tabs(std::string_view text);

// Strict unsigned parsing: an optional single '+', then one or more ASCII digits, no overflow.
// Nothing else is accepted (no '-', no spaces, no other signs).
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// The same rule for signed numbers, with an optional single '+' or '-'.
template <std::signed_integral T>
std::optional<T> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  using U = std::make_unsigned_t<T>;
  auto magnitude = parse_unsigned<U>(text);
  if (!magnitude) return std::nullopt;
  U limit = negative ? static_cast<U>(std::numeric_limits<T>::max()) + 1 : static_cast<U>(std::numeric_limits<T>::max());
  if (*magnitude > limit) return std::nullopt;
  return negative ? static_cast<T>(U(0) - *magnitude) : static_cast<T>(*magnitude);
}

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Shortest text that reads back to the same value, never with an exponent:
// 1 → "1", 0.1 → "0.1", 1e20 → "100000000000000000000"; "NaN", "inf", "-inf".
std::string format_float(float value);
std::string format_float(double value);

// The word that agrees with a count ("frame" for 1, "frames" otherwise), and the count with it:
// count_of(2, "frame", "frames") is "2 frames".
inline std::string_view agreeing(std::uint64_t n, std::string_view one, std::string_view many) {
  return n == 1 ? one : many;
}
std::string count_of(std::uint64_t n, std::string_view one, std::string_view many);

// Lower-case hexadecimal of every byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tavrik_base
