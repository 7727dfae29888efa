#pragma once
// What the commands that work on the data folder share beyond their words: the folder itself, and
// the check that a machine set to start by itself can be reached.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik::setup {

// A label and its value, the value in the banner's column, as the setup commands print them.
std::string field(std::string_view label, std::string_view value);

// The folder given with --data-dir exactly as typed, else the standard per-user one.
std::filesystem::path data_folder(const std::optional<std::string>& data_dir);

// What an erasure of a data-folder file says it removed: "  {file} was removed.". A file that is
// a symbolic link is erased at the file the link ends at, which these lines name, and they add
// that the link itself is kept.
std::vector<std::string> removed_lines(const std::filesystem::path& file);

// Why a machine that starts Tavrik by itself would still let nobody in while nobody is at it:
// no permanent password, or one with unattended access off. Nothing when it would, and nothing
// when the data folder cannot be loaded (that is not this check's to report).
std::optional<std::string> unattended_warning(const std::optional<std::string>& data_dir);

}  // namespace tavrik::setup
