/*
 * Decodes hex into bytes after trimming the ends of the text. An odd count of characters, or any
 * character that is not hex, gives nothing. An empty text gives an empty vector.
 */
#include "tavrik-crypto/hex.hpp"

#include "tavrik-base/text.hpp"

namespace tavrik_crypto {
namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  text = tavrik_base::trim(text);
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "aF" gives 10 << 4 | 15 = 0xAF.
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

}  // namespace tavrik_crypto
