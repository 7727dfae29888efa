#pragma once
// The file handling every data-folder file shares: bounded reads, private folders, and whole-file
// replacement that a crash or a second process can never leave half done.

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tavrik-base/fd.hpp"
#include "tavrik-base/os_error.hpp"
#include "tavrik-session/state_error.hpp"

namespace tavrik_session::state {

namespace fs = std::filesystem;
using tavrik_base::OsError;

using Fd = tavrik_base::Fd;

// Why a text file with bytes that are not UTF-8 could not be read.
inline constexpr std::string_view not_utf8_text = "it is not UTF-8 text";
bool is_not_utf8(const OsError& error);

// The whole file; any failure is the system's.
std::expected<std::string, OsError> read_bytes(const fs::path& path);
std::expected<std::string, OsError> read_bytes(int fd);
// The same, then checked to be UTF-8 (else `not_utf8_text`).
std::expected<std::string, OsError> read_text(const fs::path& path);

// What a size-limited reader found at a path.
struct Contents {
  enum class State : std::uint8_t {
    Absent = 0,      // no metadata: missing (`error` ENOENT), or the path cannot even be looked at (`error` says why)
    TooLarge = 1,    // larger than the limit
    Unreadable = 2,  // exists but reading failed, or (when asked) it is not UTF-8
    Read = 3,
  };
  State state = State::Absent;
  std::string bytes;  // State::Read
  OsError error;      // State::Unreadable, and State::Absent when metadata was asked of the system

  // Absent for a reason other than there being nothing at the path.
  bool unreachable() const { return state == State::Absent && error.code != 0 && error.code != ENOENT; }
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

// A private (0600) file being built to take the place of `path`. Its writer holds an exclusive
// lock on it for as long as it lives, so a later writer can tell what a dead writer left behind
// (which it removes) from the work of a live one. Where the file system allows it, the file has no
// name at all until it is put in place, so a writer that dies leaves nothing behind.
class TempFile {
 public:
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();  // removes the name of a file never put in place

  int fd() const { return fd_.get(); }
  // Empty while the file has no name.
  const fs::path& path() const { return path_; }

 private:
  friend std::expected<TempFile, OsError> create_temp_beside(const fs::path& path);
  friend std::expected<void, OsError> put_in_place(TempFile& temp, const fs::path& to);
  friend std::expected<void, OsError> put_in_place_if_absent(TempFile& temp, const fs::path& to);
  TempFile(Fd fd, fs::path beside, fs::path path) : fd_(std::move(fd)), beside_(std::move(beside)), path_(std::move(path)) {}

  Fd fd_;
  fs::path beside_;  // the file it is built for
  fs::path path_;
};

// A new temporary for `path`, in the same folder; first removes what dead writers left there.
std::expected<TempFile, OsError> create_temp_beside(const fs::path& path);

// Puts a finished temporary at `to` (in its folder), replacing whatever is there, except a
// symbolic link the system cannot follow (the system's ELOOP): links that go round are the user's
// setup gone wrong, and replacing one with a file would change it without saying so.
std::expected<void, OsError> put_in_place(TempFile& temp, const fs::path& to);

// The same, but only when nothing is at `to`: the system's "File exists" otherwise. The
// temporary's name, if it had one, is gone either way.
std::expected<void, OsError> put_in_place_if_absent(TempFile& temp, const fs::path& to);

// Whether `entry` (a bare file name) is the name of a temporary built for the file `file`:
// ".{file}." and six letters or digits.
bool is_temporary_of(std::string_view entry, std::string_view file);

// Removes the temporaries beside `path` whose writer has died (nobody holds their lock).
void remove_dead_temporaries(const fs::path& path);

// Whether temporaries may be made without a name. On by default; tests switch it off to walk the
// road of file systems that cannot.
void allow_anonymous_temporaries(bool allowed);

// An exclusive lock on the lock file beside `path` (".{name}.lock", made when missing), so that
// writers of `path` take turns whatever happens to `path` itself. The lock is always on the file
// that has that name when it is granted: one removed while we waited is let go and the new one
// locked instead.
std::expected<Fd, OsError> lock_beside(const fs::path& path);

// Removes the lock file beside `path`; only while holding its lock, so that nobody is left
// holding a lock on a file the next writer cannot find.
void remove_lock_beside(const fs::path& path);

// Where a write to `path` lands: the path itself, or the file its symlinks end at, so that a
// data-folder file linked from elsewhere is updated rather than replaced by a plain file. Links
// that end nowhere, going round or running on past what the system follows, are the system's
// ELOOP: every link of them is a link, so there is no file there to write or remove.
std::expected<fs::path, OsError> link_end(const fs::path& path);

// `link_end`, or `path` itself where that fails, for naming the file; whatever then writes or
// removes it must use `link_end`, or meet the system's ELOOP itself.
fs::path write_target(const fs::path& path);

// Replaces the whole content of `path` (following symlinks, `link_end`): a temporary (above) in
// the same folder is written, flushed and renamed over the old one, and the folder is flushed.
// Either the old or the new content is there after a crash, never a mixture, and no copy outlives
// the next write; the file ends up 0600.
std::expected<void, OsError> replace_file(const fs::path& path, std::string_view bytes);

// Moves a file that could not be read out of the way as "{name}.unreadable-{unix seconds}"
// (with "-2", "-3", … when that exists), never replacing anything. Gives the new path.
std::expected<fs::path, OsError> set_aside(const fs::path& path);

// Whether a path names a regular file (following symlinks).
bool is_regular_file(const fs::path& path);

}  // namespace tavrik_session::state
