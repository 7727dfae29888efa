#include "commands/saved_store.hpp"

#include <set>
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

// The files beside `file` that hold an earlier copy of it set aside.
std::set<fs::path> set_aside_copies(const fs::path& file) {
  std::set<fs::path> found;
  const std::string prefix = file.filename().native() + ".unreadable-";
  const fs::path folder = file.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.starts_with(prefix)) found.insert(folder / name);
  }
  return found;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> save_keeping_unreadable(
    const fs::path& path, const tavrik_session::secrets::Secrets& store,
    const tavrik_crypto::identity::Identity& identity, std::string_view associated_data) {
  const fs::path file = written_file(path);
  const std::set<fs::path> before = set_aside_copies(file);
  auto saved = tavrik_session::secrets::Secrets::save(path, store, identity, associated_data);
  std::optional<std::string> aside;
  for (const fs::path& copy : set_aside_copies(file)) {
    if (!before.contains(copy)) aside = tavrik_session::display_path(copy);
  }
  if (!saved) {
    if (aside) return std::unexpected(saved.error().text() + " (the old file is kept as " + *aside + ")");
    return std::unexpected(saved.error().text());
  }
  return aside;
}

}  // namespace tavrik::saved
