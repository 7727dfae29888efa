#include "transfer/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

std::expected<Fd, OsError> create_new(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(OsError::from_errno());
  return fd;
}

std::expected<void, OsError> create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(OsError::from_code(ec.value()));
  return {};
}

bool is_folder(const fs::path& path) {
  if (has_nul(path.native())) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::uint64_t seconds_since_epoch(const struct timespec& time) {
  return time.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(time.tv_sec);
}

}  // namespace tavrik_session::transfer::io
