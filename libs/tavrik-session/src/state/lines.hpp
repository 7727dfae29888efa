#pragma once
// The line and field rules every text file of the data folder shares.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace tavrik_session::state {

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

// Trimmed of Unicode white space; gives nothing for a line to skip (empty, or a "#" comment).
std::optional<std::string_view> content_of(std::string_view line);

// Cut at the first white-space character (which may be several bytes long): the text before it
// and everything after that one character. Nothing when the text has no white space.
std::optional<std::pair<std::string_view, std::string_view>> split_at_first_space(std::string_view text);

// The same at the last white-space character.
std::optional<std::pair<std::string_view, std::string_view>> split_at_last_space(std::string_view text);

}  // namespace tavrik_session::state
