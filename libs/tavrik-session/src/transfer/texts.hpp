#pragma once
// Texts of file transfers that more than one step uses; they reach the other machine as a
// Cancel's detail or the owner as a Failed event, word for word.

#include <string_view>

namespace tavrik_session::transfer::texts {

inline constexpr std::string_view too_many =
    "too many files are being transferred at once; try again when one has finished";
inline constexpr std::string_view not_regular = "is not a regular file";  // after the path
inline constexpr std::string_view changed = "the file changed while it was being sent";
inline constexpr std::string_view peer_cancelled = "the other machine cancelled it";
inline constexpr std::string_view cannot_browse = "the machine you connected to cannot browse or read files on this one";
inline constexpr std::string_view no_permission_to_use = "you do not have permission to use the files on this computer";
inline constexpr std::string_view offered_again =
    "the other machine offered it again, so what had arrived of it was deleted";

}  // namespace tavrik_session::transfer::texts
