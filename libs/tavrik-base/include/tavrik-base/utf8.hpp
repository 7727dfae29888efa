#pragma once
// UTF-8 checks and repairs. Text from the network or a file is validated here before it is used.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrik_base {

struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence (1 to 3); nothing when the input ends inside a sequence.
  std::optional<std::uint8_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}"
  std::string text() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// The first problem in `bytes`, or nothing when all of it is valid UTF-8.
std::optional<Utf8Error> check_utf8(std::string_view bytes);
inline std::optional<Utf8Error> check_utf8(std::span<const std::uint8_t> bytes) {
  return check_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
inline bool is_utf8(std::string_view bytes) { return !check_utf8(bytes).has_value(); }

// Replaces each invalid sequence (and an incomplete one at the end) with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The longest prefix of at most `max_bytes` bytes that does not end inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Decodes one character at `pos` of valid or invalid input. Gives nothing for an invalid or
// incomplete sequence; otherwise the character and its length in bytes.
struct Utf8Char {
  char32_t value;
  std::size_t length;
};
std::optional<Utf8Char> decode_utf8_at(std::string_view bytes, std::size_t pos);

// Appends the UTF-8 form of a Unicode scalar value (surrogates and values above U+10FFFF are not).
void append_utf8(std::string& out, char32_t c);

// Number of characters (Unicode scalar values) in valid UTF-8.
std::size_t utf8_length(std::string_view text);

}  // namespace tavrik_base
