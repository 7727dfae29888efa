#pragma once
// The field rules every text file of the data folder shares (its lines are split by
// tavrik_base::for_each_line).

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace tavrik_session::state {

// Trimmed of Unicode white space; gives nothing for a line to skip (empty, or a "#" comment).
std::optional<std::string_view> content_of(std::string_view line);

// Cut at the first white-space character (which may be several bytes long): the text before it
// and everything after that one character. Nothing when the text has no white space.
std::optional<std::pair<std::string_view, std::string_view>> split_at_first_space(std::string_view text);

// The same at the last white-space character.
std::optional<std::pair<std::string_view, std::string_view>> split_at_last_space(std::string_view text);

}  // namespace tavrik_session::state
