#include "state/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "tavrik-base/utf8.hpp"
#include "tavrik-session/data_folder.hpp"

namespace tavrik_session::state {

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

// As many links as the system follows in one path before it gives up (Linux's MAXSYMLINKS).
constexpr int most_links_followed = 40;

// Whether the system gives up on the links of `path` (ELOOP) before it reaches a file.
bool links_end_nowhere(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ELOOP;
}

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

bool is_not_utf8(const OsError& error) { return error.code == 0 && error.text() == not_utf8_text; }

Contents read_up_to(const fs::path& path, std::uint64_t limit, bool utf8) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {Contents::State::Absent, {}, OsError::from_errno()};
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

namespace {

std::atomic<bool> anonymous_allowed{true};

constexpr std::string_view name_letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t name_tail = 6;  // as many as mkostemp fills in

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

std::string temp_prefix(const fs::path& path) { return "." + path.filename().native() + "."; }

// Six letters or digits, different on every call; uniqueness is checked by whoever uses them.
std::string random_tail() {
  static std::atomic<std::uint64_t> calls{0};
  std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (static_cast<std::uint64_t>(::getpid()) << 40) ^ (calls.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  // splitmix64's finaliser, so that neighbouring inputs give unrelated names.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  std::string tail;
  for (std::size_t i = 0; i < name_tail; ++i, x /= name_letters.size()) tail += name_letters[x % name_letters.size()];
  return tail;
}

std::expected<void, OsError> lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(OsError::from_errno());
  }
  return {};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `path` still names the file open at `fd`.
bool names(const fs::path& path, int fd) {
  struct stat named {}, held {};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 && same_file(named, held);
}

// A file without a name is linked through /proc, which needs no privilege, unlike AT_EMPTY_PATH.
std::string proc_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

std::expected<void, OsError> link_anonymous(int fd, const fs::path& to) {
  if (::linkat(AT_FDCWD, proc_path(fd).c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return std::unexpected(OsError::from_errno());
  }
  return {};
}

// The nameless file, locked; nothing when this system or file system cannot make one.
Fd create_anonymous(const fs::path& folder) {
  if (!anonymous_allowed.load() || ::access("/proc/self/fd", X_OK) != 0) return {};
  Fd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd && !lock_exclusive(fd.get())) return {};
  return fd;
}

}  // namespace

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)), beside_(std::move(other.beside_)), path_(std::exchange(other.path_, {})) {}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool is_temporary_of(std::string_view entry, std::string_view file) {
  if (entry.size() != file.size() + 2 + name_tail || entry[0] != '.' || entry.substr(1, file.size()) != file ||
      entry[file.size() + 1] != '.') {
    return false;
  }
  return entry.substr(file.size() + 2).find_first_not_of(name_letters) == std::string_view::npos;
}

void remove_dead_temporaries(const fs::path& path) {
  const std::string file = path.filename().native();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder_of(path).c_str()), &::closedir);
  if (!dir) return;
  const int at = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!is_temporary_of(entry->d_name, file)) continue;
    Fd fd(::openat(at, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {}, named {};
    if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    // A live writer holds its temporary's lock until the file is in place.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // The name may have been put in place (or reused) since it was opened.
    if (::fstatat(at, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(named, held)) continue;
    ::unlinkat(at, entry->d_name, 0);
  }
}

std::expected<TempFile, OsError> create_temp_beside(const fs::path& path) {
  remove_dead_temporaries(path);
  const fs::path folder = folder_of(path);
  if (Fd fd = create_anonymous(folder)) return TempFile(std::move(fd), path, {});
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string pattern = (folder / (temp_prefix(path) + std::string(name_tail, 'X'))).native();
    Fd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(OsError::from_errno());
    TempFile temp(std::move(fd), path, fs::path(pattern));
    if (auto locked = lock_exclusive(temp.fd()); !locked) return std::unexpected(locked.error());
    // Another writer, sweeping before it was locked, may have taken it for a dead one.
    if (names(temp.path_, temp.fd())) return temp;
    temp.path_.clear();
  }
  return std::unexpected(OsError::from_code(EEXIST));
}

std::expected<void, OsError> put_in_place(TempFile& temp, const fs::path& to) {
  if (links_end_nowhere(to)) return std::unexpected(OsError::from_code(ELOOP));
  // A nameless file gets a temporary's name first: no call replaces a file with one that has none.
  for (int attempt = 0; temp.path_.empty(); ++attempt) {
    fs::path name = folder_of(temp.beside_) / (temp_prefix(temp.beside_) + random_tail());
    auto linked = link_anonymous(temp.fd(), name);
    if (linked) {
      temp.path_ = std::move(name);
    } else if (linked.error().code != EEXIST || attempt == 100) {
      return linked;
    }
  }
  if (::rename(temp.path_.c_str(), to.c_str()) != 0) return std::unexpected(OsError::from_errno());
  temp.path_.clear();
  return {};
}

std::expected<void, OsError> put_in_place_if_absent(TempFile& temp, const fs::path& to) {
  if (temp.path_.empty()) return link_anonymous(temp.fd(), to);
  int rc = ::link(temp.path_.c_str(), to.c_str());
  int err = errno;
  ::unlink(temp.path_.c_str());
  temp.path_.clear();
  if (rc != 0) return std::unexpected(OsError::from_code(err));
  return {};
}

void allow_anonymous_temporaries(bool allowed) { anonymous_allowed.store(allowed); }

namespace {
fs::path lock_file_beside(const fs::path& path) { return folder_of(path) / ("." + path.filename().native() + ".lock"); }
}  // namespace

std::expected<Fd, OsError> lock_beside(const fs::path& path) {
  const fs::path lock = lock_file_beside(path);
  for (;;) {
    Fd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(OsError::from_errno());
    if (auto locked = lock_exclusive(fd.get()); !locked) return std::unexpected(locked.error());
    // A clearer may have removed the file while we waited for it: a lock on that one would be a
    // lock nobody after us takes turns on.
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0) return std::unexpected(OsError::from_errno());
    if (::lstat(lock.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return fd;
  }
}

void remove_lock_beside(const fs::path& path) { (void)::unlink(lock_file_beside(path).c_str()); }

std::expected<fs::path, OsError> link_end(const fs::path& path) {
  // The system's own answer first: it also counts the links in the folders on the way, which the
  // walk below leaves to it.
  if (links_end_nowhere(path)) return std::unexpected(OsError::from_code(ELOOP));
  fs::path p = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    // Links changed into a loop since the system looked: the end is still a link.
    if (hops == most_links_followed) return std::unexpected(OsError::from_code(ELOOP));
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return p;
    fs::path target(std::string(buf.data(), static_cast<std::size_t>(n)));
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
}

fs::path write_target(const fs::path& path) { return link_end(path).value_or(path); }

std::expected<void, OsError> replace_file(const fs::path& path, std::string_view bytes) {
  auto end = link_end(path);
  if (!end) return std::unexpected(end.error());
  const fs::path& target = *end;
  auto temp = create_temp_beside(target);
  if (!temp) return std::unexpected(temp.error());
  // The temporary stays open, and so locked, until it is in place; a failure removes its name.
  if (auto w = write_all(temp->fd(), bytes); !w) return w;
  if (auto f = flush_to_disk(temp->fd()); !f) return f;
  if (auto p = put_in_place(*temp, target); !p) return p;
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
