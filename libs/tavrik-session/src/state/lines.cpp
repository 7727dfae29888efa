/*
 * Splits data-folder text at Unicode white space by walking UTF-8 code points, so a multi-byte
 * space is cut as one unit.
 */
#include "state/lines.hpp"

#include "tavrik-base/text.hpp"
#include "tavrik-base/utf8.hpp"

namespace tavrik_session::state {

namespace {

// Position and length of every white-space character, first or last.
struct Space {
  std::size_t at;
  std::size_t length;
};

// First=true returns at the first match; First=false keeps overwriting found, so the last one
// wins. A byte that does not decode counts as length 1 and is never white space. Example: "a b c"
// gives at=1 for first and at=3 for last.
template <bool First>
std::optional<Space> find_space(std::string_view text) {
  std::optional<Space> found;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = tavrik_base::decode_utf8_at(text, i);
    std::size_t len = c ? c->length : 1;
    if (c && tavrik_base::is_white_space(c->value)) {
      found = Space{i, len};
      if constexpr (First) return found;
    }
    i += len;
  }
  return found;
}

std::optional<std::pair<std::string_view, std::string_view>> cut(std::string_view text, std::optional<Space> s) {
  if (!s) return std::nullopt;
  // The space itself is dropped: for "a", a 3-byte space, then "b", at=1 and length=3 give ("a",
  // "b").
  return std::pair{text.substr(0, s->at), text.substr(s->at + s->length)};
}

}  // namespace

std::optional<std::string_view> content_of(std::string_view line) {
  std::string_view t = tavrik_base::trim(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  return t;
}

std::optional<std::pair<std::string_view, std::string_view>> split_at_first_space(std::string_view text) {
  return cut(text, find_space<true>(text));
}

std::optional<std::pair<std::string_view, std::string_view>> split_at_last_space(std::string_view text) {
  return cut(text, find_space<false>(text));
}

}  // namespace tavrik_session::state
