/*
 * Gives UTF-8-aware whitespace trimming and splitting, ASCII case helpers, float formatting
 * without an exponent, and hex output. The trim and split functions decode through decode_utf8_at
 * and treat any undecodable byte as non-space. Every returned string_view points into the input,
 * so the input must outlive it.
 */
#include "tavrik-base/text.hpp"

#include <cmath>

#include "tavrik-base/utf8.hpp"

namespace tavrik_base {

// Exactly the Unicode White_Space property: tab through carriage return, space, NEL, NBSP, and the
// wider spaces and separators.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Stops at the first byte that does not decode, so invalid bytes and everything after them are
// kept.
std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = decode_utf8_at(text, i);
    if (!c || !is_white_space(c->value)) break;
    i += c->length;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // Limiting the view to end keeps the decode from running into bytes already trimmed. Example:
    // "a\xC2\xA0" steps back to index 1 and decodes U+00A0, which ends at 3 and is white space, so
    // end becomes 1 and the result is "a".
    auto c = decode_utf8_at(text.substr(0, end), start);
    // A decode that fails, or that does not end exactly at end (for example on stray continuation
    // bytes), stops the trim.
    if (!c || start + c->length != end || !is_white_space(c->value)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t i = 0, word = std::string_view::npos;
  while (i < text.size()) {
    auto c = decode_utf8_at(text, i);
    std::size_t len = c ? c->length : 1;
    bool space = c && is_white_space(c->value);
    if (space && word != std::string_view::npos) {
      parts.push_back(text.substr(word, i - word));
      word = std::string_view::npos;
    } else if (!space && word == std::string_view::npos) {
      word = i;
    }
    i += len;
  }
  if (word != std::string_view::npos) parts.push_back(text.substr(word));
  return parts;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::size_t, std::string_view line) { lines.push_back(line); });
  return lines;
}

// There is always at least one field. "" gives [""], and "a\t\tb" gives ["a", "", "b"]; a trailing
// tab adds an empty last field.
std::vector<std::string_view> split_tabs(std::string_view text) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    std::size_t tab = text.find('\t', start);
    fields.push_back(text.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

// Only A to Z change. Bytes of multibyte UTF-8 characters are 0x80 or above and pass through
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Lengths are compared first; then bytes are compared one by one after ASCII lowering.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

namespace {
// Shortest digits first (scientific form), then written out without an exponent, so large
// values read "340282350000000000000000000000000000000" rather than every exact digit.
template <class F>
std::string format_any(F value) {
  // NaN and infinities get fixed spellings before the digits are taken apart.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr);
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  int exponent = 0;
  // The '+' of a positive exponent is skipped because from_chars does not accept it; a '-' is left
  // for from_chars to read. Example: "1.5e-03" gives exponent -3.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int point = exponent + 1;  // digits before the decimal point
  // Example: 0.0015 gives digits "15" and point -2, so "0." + "00" + "15". 123.0 gives "123" with
  // point 3, so no point is written. 12.5 gives "12.5". -0.0 gives "-0".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, point);
    out.push_back('.');
    out += digits.substr(point);
  }
  return out;
}
}  // namespace

std::string format_float(float value) { return format_any(value); }
std::string format_float(double value) { return format_any(value); }

// Builds the number, a space, then whichever word agreeing picks for n.
std::string count_of(std::uint64_t n, std::string_view one, std::string_view many) {
  std::string text = std::to_string(n);
  text += ' ';
  text += agreeing(n, one, many);
  return text;
}

// Lowercase digits, high nibble first, two characters per byte. Empty input gives "".
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace tavrik_base
