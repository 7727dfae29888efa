/*
 * Translates between permission text and Permissions bits. parse_permissions reads words from
 * words_read in any ASCII case, split at commas or white space, and ORs their bits.
 * write_permissions writes the protocol's own words in kPermissionBits order, joined by single
 * spaces, so its output parses back to the same bits.
 */
#include "tavrik-session/permission_words.hpp"

#include <array>
#include <utility>

#include "tavrik-base/text.hpp"
#include "tavrik-base/utf8.hpp"

namespace tavrik_session::settings {

namespace {

// What people may type; the written words are the protocol's own (kPermissionBits).
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 11> words_read{{
    {"none", 0},
    {"view", Permissions::VIEW},
    {"input", Permissions::VIEW | Permissions::INPUT},
    {"control", Permissions::VIEW | Permissions::INPUT},
    {"clipboard", Permissions::CLIPBOARD},
    {"files", Permissions::FILES},
    {"tunnels", Permissions::TUNNELS},
    {"admin", Permissions::ADMINISTRATOR},
    {"administrator", Permissions::ADMINISTRATOR},
    {"all", Permissions::ALL},
    {"everything", Permissions::ALL},
}};

}  // namespace

std::optional<Permissions> parse_permissions(std::string_view text) {
  std::uint32_t bits = 0;
  // any records whether a known word was seen, so empty text or text made only of separators is
  // refused, while "none" counts as a word and gives zero bits.
  bool any = false;
  auto take = [&](std::string_view word) -> bool {
    word = tavrik_base::trim(word);
    // Empty pieces are accepted, so doubled separators such as "view,, files" parse; an unknown
    // word makes the whole text fail.
    if (word.empty()) return true;
    for (const auto& [name, value] : words_read) {
      if (tavrik_base::equals_ignore_ascii_case(word, name)) {
        bits |= value;
        any = true;
        return true;
      }
    }
    return false;
  };
  // Words end at every comma and every white-space character (which may be several bytes).
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    auto c = tavrik_base::decode_utf8_at(text, i);
    std::size_t len = c ? c->length : 1;
    if (c && (c->value == ',' || tavrik_base::is_white_space(c->value))) {
      if (!take(text.substr(start, i - start))) return std::nullopt;
      // start skips the separator's full byte length, so a multi-byte space never ends up inside a
      // word.
      start = i + len;
    }
    i += len;
  }
  // The piece after the last separator is taken here. Example: "view, files" gives VIEW|FILES.
  if (!take(text.substr(start)) || !any) return std::nullopt;
  // Masking with ALL keeps only the bits this build knows.
  return Permissions{bits & Permissions::ALL};
}

std::string write_permissions(Permissions permissions) {
  // Zero bits are written as "none", which parse_permissions reads back as 0.
  if (permissions.empty()) return "none";
  std::string out;
  for (const auto& bit : tavrik_proto::access::kPermissionBits) {
    if (!permissions.has(bit.bit)) continue;
    if (!out.empty()) out += ' ';
    out += bit.word;
  }
  return out;
}

}  // namespace tavrik_session::settings
