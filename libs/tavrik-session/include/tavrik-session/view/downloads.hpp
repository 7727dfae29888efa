#pragma once
// Whether this machine's downloads folder can take the files the viewer asks the other machine
// for. It is looked at before asking: an offer this side could only refuse would otherwise be
// refused after the other machine had opened the file, and the fetch would seem to wait forever.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrik_session::view {

// Why received files cannot land in `folder`, or nothing when they can. A missing folder that
// receiving could make counts as fine; the look leaves nothing behind.
std::optional<std::string> downloads_problem(const std::filesystem::path& folder);

// The same look at any folder a file is to be made in, named in the text as `role` ("the {role}
// {folder} is a file, not a folder").
std::optional<std::string> folder_problem(const std::filesystem::path& folder, std::string_view role);

}  // namespace tavrik_session::view
