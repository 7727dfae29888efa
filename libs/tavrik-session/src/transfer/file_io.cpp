#include "transfer/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "state/files.hpp"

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
  const int rc = temporary.empty() ? ::linkat(AT_FDCWD, proc_path(fd).c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW)
                                   : ::link(temporary.c_str(), to.c_str());
  if (rc != 0) return std::unexpected(OsError::from_errno());
  if (!temporary.empty()) ::unlink(std::exchange(temporary, {}).c_str());
  return {};
}

void allow_nameless_files(bool allowed) { nameless_allowed.store(allowed); }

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
