/*
 * Gives the data folder's helpers: the message for each kind of state error, paths as UTF-8 text,
 * the copies of a file set aside as unreadable, and the standard folder and how it is created.
 */
#include "tavrik-session/data_folder.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "state/files.hpp"
#include "tavrik-base/utf8.hpp"

namespace tavrik_session {

std::string StateError::text() const {
  switch (kind) {
    case Kind::NotCreated: return fmt::format("{} could not be created: {}", path, os.text());
    case Kind::NotWritten: return fmt::format("{} could not be written: {}", path, os.text());
    case Kind::NotRemoved: return fmt::format("{} could not be removed: {}", path, os.text());
    case Kind::Crypto: return crypto.text();
    case Kind::NotOpened: return fmt::format("{} could not be opened: {}", path, os.text());
    case Kind::NotRead: return fmt::format("{} could not be read: {}", path, os.text());
  }
  // Reached only for a kind value outside the enumerators, and then the message is empty.
  return {};
}

std::string display_path(const std::filesystem::path& path) { return tavrik_base::utf8_lossy(path.native()); }

std::filesystem::path write_target(const std::filesystem::path& file) { return state::write_target(file); }

std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  std::vector<fs::path> found;
  // Matches names in the file's own folder that begin with its file name plus ".unreadable-". A
  // folder that cannot be read ends the scan with what was found so far, possibly nothing.
  const std::string prefix = file.filename().native() + ".unreadable-";
  const fs::path folder = file.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.starts_with(prefix)) found.push_back(folder / name);
  }
  // Sorted by path, so the copies come back in name order.
  std::sort(found.begin(), found.end());
  return found;
}

namespace settings {

std::filesystem::path Paths::standard() {
  const char* home = std::getenv("HOME");
  // An unset, empty or non-UTF-8 HOME falls back to the relative folder .tavrik in the current
  // directory.
  if (home != nullptr && *home != '\0' && tavrik_base::is_utf8(home)) {
    return std::filesystem::path(home) / "Library" / "Application Support" / "Tavrik";
  }
  return ".tavrik";
}

std::expected<void, StateError> Paths::ensure(const std::filesystem::path& folder) {
  if (auto made = state::create_folders(folder); !made) {
    return std::unexpected(StateError::not_created(display_path(folder), made.error()));
  }
  return {};
}

}  // namespace settings
}  // namespace tavrik_session
