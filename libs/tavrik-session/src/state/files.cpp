#include "state/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "tavrik-base/utf8.hpp"
#include "tavrik-session/data_folder.hpp"

namespace tavrik_session::state {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Reads to the end, or until more than `cap` bytes arrived (then gives cap + 1 bytes).
std::expected<std::string, OsError> read_capped(int fd, std::uint64_t cap) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), cap) + 1));
  }
  char buf[65536];
  for (;;) {
    std::size_t want = sizeof buf;
    if (cap != UINT64_MAX && out.size() + want > cap + 1) want = static_cast<std::size_t>(cap + 1 - out.size());
    if (want == 0) return out;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::from_errno());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Fd open_read(const fs::path& path) { return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Contents finish_read(int fd, std::uint64_t size, std::uint64_t limit, bool utf8) {
  Contents c;
  if (size > limit) {
    c.state = Contents::State::TooLarge;
    return c;
  }
  auto bytes = read_capped(fd, limit);
  if (!bytes) {
    c.state = Contents::State::Unreadable;
    c.error = bytes.error();
    return c;
  }
  // The file grew (or claims no size, like a device) past the limit while we read.
  if (bytes->size() > limit) {
    c.state = Contents::State::TooLarge;
    return c;
  }
  if (utf8 && !tavrik_base::is_utf8(*bytes)) {
    c.state = Contents::State::Unreadable;
    c.error = OsError::message(std::string(not_utf8_text));
    return c;
  }
  c.state = Contents::State::Read;
  c.bytes = std::move(*bytes);
  return c;
}

}  // namespace

std::expected<std::string, OsError> read_bytes(int fd) { return read_capped(fd, UINT64_MAX); }

std::expected<std::string, OsError> read_bytes(const fs::path& path) {
  Fd fd = open_read(path);
  if (!fd) return std::unexpected(OsError::from_errno());
  return read_bytes(fd.get());
}

std::expected<std::string, OsError> read_text(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (bytes && !tavrik_base::is_utf8(*bytes)) return std::unexpected(OsError::message(std::string(not_utf8_text)));
  return bytes;
}

Contents read_up_to(const fs::path& path, std::uint64_t limit, bool utf8) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (static_cast<std::uint64_t>(st.st_size) > limit) return {Contents::State::TooLarge, {}, {}};
  Fd fd = open_read(path);
  if (!fd) return {Contents::State::Unreadable, {}, OsError::from_errno()};
  return finish_read(fd.get(), static_cast<std::uint64_t>(st.st_size), limit, utf8);
}

Contents read_up_to(int fd, std::uint64_t limit, bool utf8) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  if (::lseek(fd, 0, SEEK_SET) < 0 && errno != ESPIPE) return {Contents::State::Unreadable, {}, OsError::from_errno()};
  return finish_read(fd, static_cast<std::uint64_t>(st.st_size), limit, utf8);
}

std::expected<void, OsError> create_folders(const fs::path& folder) {
  if (folder.empty()) return {};
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    fs::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
      if (auto made = create_folders(parent); !made) return made;
    }
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    err = errno;
  }
  // Another process may have made it meanwhile; any existing folder will do.
  if (is_folder(folder)) return {};
  return std::unexpected(OsError::from_code(err));
}

std::expected<void, StateError> ensure_parent(const fs::path& file) {
  fs::path parent = file.parent_path();
  if (parent.empty()) return {};
  if (auto made = create_folders(parent); !made) {
    return std::unexpected(StateError::not_created(display_path(parent), made.error()));
  }
  return {};
}

std::expected<void, OsError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::from_errno());
    }
    if (n == 0) return std::unexpected(OsError::message("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, OsError> flush_to_disk(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    int rc = ::fsync(fd);
#endif
    if (rc == 0) return {};
    if (errno != EINTR) return std::unexpected(OsError::from_errno());
  }
}

void flush_folder(const fs::path& folder) {
  Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)flush_to_disk(fd.get());
}

std::expected<TempFile, OsError> create_temp_beside(const fs::path& path) {
  fs::path name = "." + path.filename().native() + ".XXXXXX";
  fs::path full = path.has_parent_path() ? path.parent_path() / name : name;
  std::string pattern = full.native();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError::from_errno());
  return TempFile{Fd(fd), fs::path(buf.data())};
}

fs::path write_target(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return p;
    fs::path target(std::string(buf.data(), static_cast<std::size_t>(n)));
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

std::expected<void, OsError> replace_file(const fs::path& path, std::string_view bytes) {
  fs::path target = write_target(path);
  auto temp = create_temp_beside(target);
  if (!temp) return std::unexpected(temp.error());
  auto fail = [&](OsError e) -> std::expected<void, OsError> {
    ::unlink(temp->path.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = write_all(temp->fd.get(), bytes); !w) return fail(w.error());
  if (auto f = flush_to_disk(temp->fd.get()); !f) return fail(f.error());
  if (::close(temp->fd.release()) != 0 && errno != EINTR) return fail(OsError::from_errno());
  if (::rename(temp->path.c_str(), target.c_str()) != 0) return fail(OsError::from_errno());
  flush_folder(target.parent_path());
  return {};
}

std::expected<fs::path, OsError> set_aside(const fs::path& path) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long secs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
  for (int n = 1; n <= 1000; ++n) {
    fs::path aside = path.native() + fmt::format(".unreadable-{}", secs) + (n > 1 ? fmt::format("-{}", n) : "");
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      flush_folder(path.parent_path());
      return aside;
    }
    int err = errno;
    if (err == EEXIST) continue;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return std::unexpected(OsError::from_code(err));
    // The file system cannot refuse to replace; look first instead.
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::unexpected(OsError::from_errno());
    flush_folder(path.parent_path());
    return aside;
  }
  return std::unexpected(OsError::from_code(EEXIST));
}

bool is_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tavrik_session::state
