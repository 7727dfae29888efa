#include "tavrik-session/data_folder.hpp"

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
  }
  return {};
}

std::string display_path(const std::filesystem::path& path) { return tavrik_base::utf8_lossy(path.native()); }

namespace settings {

std::filesystem::path Paths::standard() {
  const char* home = std::getenv("HOME");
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
