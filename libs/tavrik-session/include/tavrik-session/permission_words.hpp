#pragma once
// Permission sets as words, the form every text file of the data folder and the command line use:
// "view input clipboard files tunnels administrator", "none" for the empty set.

#include <optional>
#include <string>
#include <string_view>

#include "tavrik-proto/access.hpp"

namespace tavrik_session::settings {

using tavrik_proto::access::Permissions;

// Words separated by white space and commas, in any ASCII letter case: none, view, input and
// control (view + input), clipboard, files, tunnels, admin and administrator, all and everything.
// Any other word, or no word at all, refuses the whole text.
std::optional<Permissions> parse_permissions(std::string_view text);

// "none" for 0; otherwise the words of the six bits that are set, in bit order, joined by single
// spaces (higher bits are not written, so a set of only those gives an empty text).
std::string write_permissions(Permissions permissions);

}  // namespace tavrik_session::settings
