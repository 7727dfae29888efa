#pragma once
// Whether this machine's downloads folder can take the files the viewer asks the other machine
// for. It is looked at before asking: an offer this side could only refuse would otherwise be
// refused after the other machine had opened the file, and the fetch would seem to wait forever.

#include <filesystem>
#include <optional>
#include <string>

namespace tavrik_session::view {

// Why received files cannot land in `folder`, or nothing when they can. A missing folder that
// receiving could make counts as fine; the look leaves nothing behind.
std::optional<std::string> downloads_problem(const std::filesystem::path& folder);

}  // namespace tavrik_session::view
