#include "commands/same_file.hpp"

#include <sys/stat.h>

#include <optional>
#include <system_error>

namespace tavrik {
namespace {

namespace fs = std::filesystem;

// `path` absolute, the links of its last part followed however many (a save writes where they
// end), then the rest resolved as far as it exists. Nothing when it cannot even be made absolute.
std::optional<fs::path> where_written(const fs::path& path) {
  std::error_code ec;
  fs::path at = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  for (int hops = 0; hops < 40 && fs::is_symlink(at, ec); ++hops) {
    const fs::path to = fs::read_symlink(at, ec);
    if (ec) break;
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  fs::path resolved = fs::weakly_canonical(at, ec);
  if (ec) return at.lexically_normal();
  return resolved;
}

}  // namespace

bool same_file(const fs::path& one, const fs::path& other) {
  struct stat a {}, b {};
  if (::stat(one.c_str(), &a) == 0 && ::stat(other.c_str(), &b) == 0) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
  const auto first = where_written(one);
  const auto second = where_written(other);
  return first && second && *first == *second;
}

}  // namespace tavrik
