#pragma once
// Where `tavrik` keeps everything between runs: one folder per user holding five files.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-session/state_error.hpp"

namespace tavrik_session {

// The five files of a data folder, always under these names.
inline constexpr std::string_view identity_file_name = "identity.key";
inline constexpr std::string_view settings_file_name = "settings.txt";
inline constexpr std::string_view peers_file_name = "peers.txt";
inline constexpr std::string_view history_file_name = "history.txt";
inline constexpr std::string_view secrets_file_name = "secrets.dat";

// A path as the user sees it in messages: its bytes, invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The file that writes to a data-folder file land in: the path itself, or the file its symbolic
// links end at. A linked data-folder file is a setup the programs write through, so that file is
// also the one an erasure removes, and the one its messages name. Links that end at no file (they
// go round, or run on past what the system follows) give `file` itself; every writer and erasure
// refuses them with the system's ELOOP, leaving each link as it is.
std::filesystem::path write_target(const std::filesystem::path& file);

// The copies of `file` moved aside because they could not be read ("{name}.unreadable-…" in the
// same folder), sorted by name.
std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& file);

namespace settings {

struct Paths {
  // HOME/Library/Application Support/Tavrik when HOME is set, valid UTF-8 and not empty (the
  // same layout on every system); otherwise the relative ".tavrik". Nothing is created.
  static std::filesystem::path standard();

  // Creates the folder and every missing parent, each private to this account (0700), because
  // the folder holds the identity and a password-equivalent verifier. An existing folder is left
  // as it is. Error: "{dir} could not be created: {err}".
  static std::expected<void, StateError> ensure(const std::filesystem::path& folder);
};

}  // namespace settings
}  // namespace tavrik_session
