/*
 * Validates, decodes, encodes and measures UTF-8. scan is the shared core: it classifies the
 * sequence at a position as ok, invalid (with how many bytes to treat as bad) or incomplete at the
 * end of the input. check_utf8, utf8_lossy and decode_utf8_at each turn that into their own
 * result. The byte ranges are the standard well-formed ones, so overlong forms, surrogates and
 * values above U+10FFFF are rejected.
 */
#include "tavrik-base/utf8.hpp"

#include <fmt/format.h>

namespace tavrik_base {
namespace {

bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Width of a sequence from its first byte; 0 when the byte cannot start one.
int width(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// The allowed range of the second byte, which rules out overlong forms, surrogates and
// values above U+10FFFF.
bool second_ok(unsigned char first, unsigned char b) {
  // Examples refused here: E0 80 80 (an overlong form), ED A0 80 (surrogate D800), F4 90 80 80
  // (above U+10FFFF).
  switch (first) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return cont(b);
  }
}

enum class Step { ok, invalid, incomplete };
struct Scan {
  Step step;
  std::size_t len;  // bytes consumed when ok; bad length when invalid
};

// Examines the sequence at pos; each following byte is looked at only when it exists.
Scan scan(std::string_view s, std::size_t pos) {
  auto first = static_cast<unsigned char>(s[pos]);
  int w = width(first);
  if (w == 0) return {Step::invalid, 1};
  if (w == 1) return {Step::ok, 1};
  for (int k = 1; k < w; ++k) {
    // Incomplete is reported only when every byte present was good and the input ran out.
    if (pos + k >= s.size()) return {Step::incomplete, 0};
    auto b = static_cast<unsigned char>(s[pos + k]);
    bool good = k == 1 ? second_ok(first, b) : cont(b);
    // The invalid length is k, the count of bytes before the bad one, so the bad byte is scanned
    // again as a new start. Example: "\xE2(" gives invalid with length 1, and the next scan starts
    // at '('.
    if (!good) return {Step::invalid, static_cast<std::size_t>(k)};
  }
  return {Step::ok, static_cast<std::size_t>(w)};
}

}  // namespace

std::string Utf8Error::text() const {
  // error_len is set for an invalid sequence and left empty for one cut off at the end.
  // valid_up_to is where the bad sequence starts.
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

// Returns only the first problem; nullopt means the whole input is well formed, empty input
// included.
std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Fast path over plain ASCII.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    Scan r = scan(bytes, i);
    if (r.step == Step::invalid) return Utf8Error{i, static_cast<std::uint8_t>(r.len)};
    if (r.step == Step::incomplete) return Utf8Error{i, std::nullopt};
    i += r.len;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Scan r = scan(bytes, i);
    if (r.step == Step::ok) {
      out.append(bytes.substr(i, r.len));
      i += r.len;
    } else if (r.step == Step::invalid) {
      out.append("\xEF\xBF\xBD");
      i += r.len;
    } else {
      out.append("\xEF\xBF\xBD");
      break;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t n = max_bytes;
  while (n > 0 && cont(static_cast<unsigned char>(text[n]))) --n;
  return text.substr(0, n);
}

// Gives only well-formed characters; anything else, including pos at or past the end, gives
// nullopt.
std::optional<Utf8Char> decode_utf8_at(std::string_view bytes, std::size_t pos) {
  if (pos >= bytes.size()) return std::nullopt;
  Scan r = scan(bytes, pos);
  if (r.step != Step::ok) return std::nullopt;
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[pos + k])); };
  char32_t c;
  switch (r.len) {
    case 1: c = b(0); break;
    case 2: c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    // Example: E2 82 AC gives (0x2 << 12) | (0x2 << 6) | 0x2C = U+20AC.
    default: c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  return Utf8Char{c, r.len};
}

// Surrogates and values above U+10FFFF append nothing and report nothing.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) return;
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes, which equals the number of characters for
  // valid input. In invalid input each stray lead byte counts as one.
  for (char ch : text) n += !cont(static_cast<unsigned char>(ch));
  return n;
}

}  // namespace tavrik_base
