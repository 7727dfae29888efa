#pragma once
// The file handling every data-folder file shares: bounded reads, private folders, and whole-file
// replacement that a crash or a second process can never leave half done.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tavrik-base/os_error.hpp"
#include "tavrik-session/state_error.hpp"

namespace tavrik_session::state {

namespace fs = std::filesystem;
using tavrik_base::OsError;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The text read_to_string-style readers give for bytes that are not UTF-8.
inline constexpr std::string_view not_utf8_text = "stream did not contain valid UTF-8";

// The whole file; any failure is the system's.
std::expected<std::string, OsError> read_bytes(const fs::path& path);
std::expected<std::string, OsError> read_bytes(int fd);
// The same, then checked to be UTF-8 (else `not_utf8_text`).
std::expected<std::string, OsError> read_text(const fs::path& path);

// What a size-limited reader found at a path.
struct Contents {
  enum class State : std::uint8_t {
    Absent = 0,      // no metadata: missing, or the path cannot even be looked at
    TooLarge = 1,    // larger than the limit
    Unreadable = 2,  // exists but reading failed, or (when asked) it is not UTF-8
    Read = 3,
  };
  State state = State::Absent;
  std::string bytes;  // State::Read
  OsError error;      // State::Unreadable
};

// Metadata first (following symlinks), then at most `limit` bytes; a file of exactly `limit`
// bytes is read. With `utf8`, bytes that are not UTF-8 count as unreadable.
Contents read_up_to(const fs::path& path, std::uint64_t limit, bool utf8);
// The same on an open descriptor (metadata from fstat).
Contents read_up_to(int fd, std::uint64_t limit, bool utf8);

// The folder with every missing parent; each folder made here is private (0700). Empty = here.
std::expected<void, OsError> create_folders(const fs::path& folder);

// The folder a file lives in, made as above when the path has one:
// "{dir} could not be created: {err}".
std::expected<void, StateError> ensure_parent(const fs::path& file);

// Writes every byte, repeating interrupted and short writes; a write that takes nothing fails.
std::expected<void, OsError> write_all(int fd, std::string_view bytes);

// Flushes a file to stable storage (the full flush where the system has one), retrying EINTR.
std::expected<void, OsError> flush_to_disk(int fd);

// Flushes a folder's entries, so a rename or link in it survives a crash. Best effort.
void flush_folder(const fs::path& folder);

// A new private (0600) file next to `path` with a unique name, for building a replacement.
struct TempFile {
  Fd fd;
  fs::path path;
};
std::expected<TempFile, OsError> create_temp_beside(const fs::path& path);

// Where a write to `path` lands: the path itself, or the file its symlinks end at, so that a
// data-folder file linked from elsewhere is updated rather than replaced by a plain file.
fs::path write_target(const fs::path& path);

// Replaces the whole content of `path` (following symlinks): a private temporary file in the
// same folder is written, flushed and renamed over the old one, and the folder is flushed. Either
// the old or the new content is there after a crash, never a mixture; the file ends up 0600.
std::expected<void, OsError> replace_file(const fs::path& path, std::string_view bytes);

// Moves a file that could not be read out of the way as "{name}.unreadable-{unix seconds}"
// (with "-2", "-3", … when that exists), never replacing anything. Gives the new path.
std::expected<fs::path, OsError> set_aside(const fs::path& path);

// Whether a path names a regular file (following symlinks).
bool is_regular_file(const fs::path& path);

}  // namespace tavrik_session::state
