#include "tavrik-session/view/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "tavrik-base/os_error.hpp"
#include "tavrik-session/transfer/paths.hpp"
#include "transfer/file_io.hpp"

namespace tavrik_session::view {

namespace fs = std::filesystem;
using tavrik_base::OsError;

namespace {

// A missing folder is made inside the nearest one that exists, which must be a folder this
// account may write in.
std::optional<OsError> cannot_be_made(const fs::path& folder) {
  for (fs::path up = folder.parent_path();; up = up.parent_path()) {
    const fs::path at = up.empty() ? fs::path(".") : up;
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return OsError::from_code(ENOTDIR);
      if (::faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return OsError::from_errno();
      return std::nullopt;
    }
    if (errno != ENOENT || up.empty() || up == up.parent_path()) return OsError::from_errno();
  }
}

}  // namespace

std::optional<std::string> downloads_problem(const fs::path& folder) { return folder_problem(folder, "downloads folder"); }

std::optional<std::string> folder_problem(const fs::path& folder, std::string_view role) {
  const std::string shown = transfer::tidy(folder);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    auto refused = errno == ENOENT ? cannot_be_made(folder) : OsError::from_errno();
    if (!refused) return std::nullopt;
    return fmt::format("the {} {} cannot be made: {}", role, shown, refused->text());
  }
  if (!S_ISDIR(st.st_mode)) return fmt::format("the {} {} is a file, not a folder", role, shown);
  // Made the way a received file is, and dropped at once: a nameless file leaves no trace, a
  // hidden one is removed.
  auto probe = transfer::io::create_unnamed(folder);
  if (!probe) return fmt::format("the {} {} cannot be written to: {}", role, shown, probe.error().text());
  if (!probe->temporary.empty()) (void)::unlink(probe->temporary.c_str());
  return std::nullopt;
}

}  // namespace tavrik_session::view
