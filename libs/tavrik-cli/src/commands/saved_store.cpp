#include "commands/saved_store.hpp"

#include <algorithm>
#include <system_error>

#include "tavrik-session/data_folder.hpp"

namespace tavrik::saved {
namespace {

namespace fs = std::filesystem;

// Where a write to `path` lands: the file at the end of its symbolic links.
fs::path written_file(const fs::path& path) {
  fs::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec))) return at;
    fs::path target = fs::read_symlink(at, ec);
    if (ec) return at;
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  return at;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> save_keeping_unreadable(
    const fs::path& path, const tavrik_session::secrets::Secrets& store,
    const tavrik_crypto::identity::Identity& identity, std::string_view associated_data) {
  const fs::path file = written_file(path);
  const std::vector<fs::path> before = tavrik_session::set_aside_copies(file);
  auto saved = tavrik_session::secrets::Secrets::save(path, store, identity, associated_data);
  std::optional<std::string> aside;
  for (const fs::path& copy : tavrik_session::set_aside_copies(file)) {
    if (!std::ranges::binary_search(before, copy)) aside = tavrik_session::display_path(copy);
  }
  if (!saved) {
    if (aside) return std::unexpected(saved.error().text() + " (the old file is kept as " + *aside + ")");
    return std::unexpected(saved.error().text());
  }
  return aside;
}

}  // namespace tavrik::saved
