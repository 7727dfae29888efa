/*
 * Wraps Secrets::update for the saved command: the store is reread, changed and written back. A
 * file that was moved aside is named either way, in the error text on failure or as the result on
 * success.
 */
#include "commands/saved_store.hpp"

#include "tavrik-session/data_folder.hpp"

namespace tavrik::saved {

namespace fs = std::filesystem;

std::expected<std::optional<std::string>, std::string> update_keeping_unreadable(
    const fs::path& path, const tavrik_crypto::identity::Identity& identity, std::string_view associated_data,
    const std::function<bool(tavrik_session::secrets::Secrets&)>& change) {
  auto saved = tavrik_session::secrets::Secrets::update(path, identity, associated_data, change);
  std::optional<std::string> aside;
  // The kept-aside name is taken before the error check, so even a failed write tells the user
  // where the old file went.
  if (saved.moved_aside) aside = tavrik_session::display_path(*saved.moved_aside);
  if (!saved) {
    if (aside) return std::unexpected(saved.error().text() + " (the old file is kept as " + *aside + ")");
    return std::unexpected(saved.error().text());
  }
  return aside;
}

}  // namespace tavrik::saved
