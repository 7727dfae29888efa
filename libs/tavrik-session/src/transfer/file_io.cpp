#include "transfer/file_io.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>  // renameat2
#include <string>
#include <system_error>

#include "state/files.hpp"
#include "tavrik-base/utf8.hpp"

namespace tavrik_session::transfer::io {

namespace {
constexpr std::string_view nul_text = "file name contained an unexpected NUL byte";
}  // namespace

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::expected<Source, SourceError> open_source(const fs::path& path) {
  using Step = SourceError::Step;
  if (has_nul(path.native())) return std::unexpected(SourceError{Step::Open, OsError::message(std::string(nul_text))});
  // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer, for ever. O_NOCTTY: a
  // terminal named here must not become this process's controlling terminal.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(SourceError{Step::Open, OsError::from_errno()});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SourceError{Step::Metadata, OsError::from_errno()});
  if (S_ISDIR(st.st_mode)) return std::unexpected(SourceError{Step::Folder, {}});
  if (!S_ISREG(st.st_mode)) return std::unexpected(SourceError{Step::NotRegular, {}});
  // Reads of a regular file never wait anyway; the flag is cleared so that none is ever refused.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return Source{std::move(fd), static_cast<std::uint64_t>(st.st_size), seconds_since_epoch(st.st_mtim)};
}

std::expected<std::size_t, OsError> read_full(int fd, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::from_errno());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

namespace {

std::atomic<bool> nameless_allowed{true};
std::atomic<Naming> first_naming{Naming::Link};

// The hidden names of files being received, in the form the data folder's temporaries take
// (".{base}." and six letters or digits), so that one sweep recognises them.
constexpr std::string_view receiving_base = "tavrik-receiving";
constexpr std::string_view receiving_letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string receiving_name() {
  std::array<std::uint8_t, 6> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    // Only uniqueness matters here, and creation checks it.
    static std::atomic<std::uint64_t> calls{0};
    std::uint64_t x = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull + calls.fetch_add(1);
    for (auto& b : random) b = static_cast<std::uint8_t>(x >>= 5);
  }
  std::string name = "." + std::string(receiving_base) + ".";
  for (auto b : random) name += receiving_letters[b % receiving_letters.size()];
  return name;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A nameless file is named through /proc, which needs no privilege, unlike AT_EMPTY_PATH.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Fd create_nameless(const fs::path& folder) {
  if (!nameless_allowed.load() || ::access("/proc/self/fd", X_OK) != 0) return {};
  return Fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
}

std::expected<void, OsError> lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(OsError::from_errno());
  }
  return {};
}

std::unexpected<OsError> failure(int code) { return std::unexpected(OsError::from_code(code)); }

// Whether a refused hard link says that this file system has none, rather than that this name
// cannot be had: FAT and exFAT answer EPERM, network shares often EOPNOTSUPP.
bool has_no_links(int code) { return code == EPERM || code == EOPNOTSUPP || code == ENOSYS || code == EMLINK; }
// The same for a rename with flags: file systems that take none answer EINVAL.
bool has_no_rename_flags(int code) { return code == EINVAL || code == EOPNOTSUPP || code == ENOSYS; }

// Makes an empty file at `to` where nothing is (a link there too counts), without opening it where
// the file system allows: a FUSE file system keeps a file replaced while it is open under a
// ".fuse_hidden…" name until it is let go of, which comes some time after the close.
std::expected<void, OsError> make_placeholder(const fs::path& to) {
  if (::mknod(to.c_str(), S_IFREG | 0666, 0) == 0) return {};
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return failure(errno);
  Fd made(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!made) return failure(errno);
  return {};
}

// Names the hidden file `temporary` `to` through an empty file made there exclusively (which
// finds anything already there) and then replaced by the rename. Only that empty file is ever
// replaced: anything that took its place meanwhile is somebody else's, and stays.
std::expected<void, OsError> rename_over_placeholder(const fs::path& temporary, const fs::path& to) {
  if (auto made = make_placeholder(to); !made) return made;
  struct stat placeholder {};
  if (::lstat(to.c_str(), &placeholder) != 0) return failure(EEXIST);  // gone already: somebody is at work there
  const auto still_ours = [&] {
    struct stat named {};
    return ::lstat(to.c_str(), &named) == 0 && same_file(named, placeholder);
  };
  if (::rename(temporary.c_str(), to.c_str()) == 0) return {};
  int code = errno;
  if (still_ours()) (void)::unlink(to.c_str());
  // A file system that renames only onto a free name (as some network ones do) cannot replace
  // anything by a rename, so the rename onto the name just freed is as safe.
  if (code == EEXIST) {
    if (::rename(temporary.c_str(), to.c_str()) == 0) return {};
    code = errno;
  }
  return failure(code);
}

std::expected<void, OsError> name_hidden(const fs::path& temporary, const fs::path& to) {
  const Naming first = first_naming.load();
  if (first <= Naming::Link) {
    if (::link(temporary.c_str(), to.c_str()) == 0) {
      (void)::unlink(temporary.c_str());
      return {};
    }
    if (!has_no_links(errno)) return failure(errno);
  }
  if (first <= Naming::RenameNoReplace) {
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (!has_no_rename_flags(errno)) return failure(errno);
  }
  return rename_over_placeholder(temporary, to);
}

// File systems that keep names in UTF-16 and count their length so; their kernel drivers say
// the count in units. ("ntfs" is the newer NTFS driver's magic.)
constexpr long ntfs_magic = 0x5346544e;
constexpr long ntfs3_magic = 0x7366746e;
bool counts_utf16(long type) {
  return type == MSDOS_SUPER_MAGIC || type == EXFAT_SUPER_MAGIC || type == ntfs_magic || type == ntfs3_magic;
}

}  // namespace

std::expected<Unnamed, OsError> create_unnamed(const fs::path& folder) {
  if (has_nul(folder.native())) return std::unexpected(OsError::message(std::string(nul_text)));
  tavrik_session::state::remove_dead_temporaries(folder / receiving_base);
  if (Fd fd = create_nameless(folder)) return Unnamed{std::move(fd), {}};
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path path = folder / receiving_name();
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(OsError::from_errno());
    }
    if (auto locked = lock_exclusive(fd.get()); !locked) {
      ::unlink(path.c_str());
      return std::unexpected(locked.error());
    }
    // A sweep that ran between the creation and the lock may have taken it for a dead one.
    struct stat named {}, held {};
    if (::lstat(path.c_str(), &named) == 0 && ::fstat(fd.get(), &held) == 0 && same_file(named, held)) {
      return Unnamed{std::move(fd), std::move(path)};
    }
  }
  return std::unexpected(OsError::from_code(EEXIST));
}

std::expected<void, OsError> give_name(int fd, fs::path& temporary, const fs::path& to) {
  if (has_nul(to.native())) return std::unexpected(OsError::message(std::string(nul_text)));
  if (temporary.empty()) {
    if (::linkat(AT_FDCWD, proc_path(fd).c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) != 0) return failure(errno);
    return {};
  }
  auto named = name_hidden(temporary, to);
  if (named) temporary.clear();
  return named;
}

void allow_nameless_files(bool allowed) { nameless_allowed.store(allowed); }

void start_naming_at(Naming first) { first_naming.store(first); }

std::optional<NameLimit> name_limit(const fs::path& folder) {
  struct statfs st {};
  if (has_nul(folder.native()) || ::statfs(folder.c_str(), &st) != 0 || st.f_namelen <= 0) return std::nullopt;
  return NameLimit{static_cast<std::size_t>(st.f_namelen), counts_utf16(static_cast<long>(st.f_type))};
}

std::size_t name_length(std::string_view name, const NameLimit& limit) {
  if (!limit.utf16) return name.size();
  std::size_t units = 0;
  for (std::size_t at = 0; at < name.size();) {
    auto c = tavrik_base::decode_utf8_at(name, at);
    units += c && c->value > 0xFFFF ? 2 : 1;
    at += c ? c->length : 1;
  }
  return units;
}

std::expected<void, OsError> try_name(const fs::path& path) {
  if (has_nul(path.native())) return std::unexpected(OsError::message(std::string(nul_text)));
  if (auto made = make_placeholder(path); !made) return made;
  (void)::unlink(path.c_str());
  return {};
}

bool taken(const fs::path& path) {
  struct stat st {};
  return has_nul(path.native()) || ::lstat(path.c_str(), &st) == 0;
}

std::expected<void, OsError> create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(OsError::from_code(ec.value()));
  return {};
}

std::expected<bool, OsError> folder_at(const fs::path& path) {
  if (has_nul(path.native())) return std::unexpected(OsError::from_code(ENOENT));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(OsError::from_errno());
  return S_ISDIR(st.st_mode);
}

bool is_folder(const fs::path& path) { return folder_at(path).value_or(false); }

std::uint64_t seconds_since_epoch(const struct timespec& time) {
  return time.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(time.tv_sec);
}

}  // namespace tavrik_session::transfer::io
