#pragma once
// The system calls file transfers make, each failure carried as the system's error.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "tavrik-base/fd.hpp"
#include "tavrik-base/os_error.hpp"

namespace tavrik_session::transfer::io {

namespace fs = std::filesystem;
using tavrik_base::Fd;
using tavrik_base::OsError;

// A file opened to be sent.
struct Source {
  Fd fd;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // seconds since the Unix epoch, 0 before it
};

struct SourceError {
  enum class Step : std::uint8_t {
    Open = 0,        // the path could not be opened
    Metadata = 1,    // its metadata could not be read
    Folder = 2,      // it is a folder
    NotRegular = 3,  // a FIFO, a device, a socket: nothing a transfer can read to an end
  };
  Step step = Step::Open;
  OsError error;
};

// Whether a path holds a NUL byte, which no system call can take: it would name a shorter path.
bool has_nul(std::string_view path);

// Opens `path` for reading without blocking, so that a FIFO with no writer or a device cannot
// hang the session, and takes it only when it is a regular file.
std::expected<Source, SourceError> open_source(const fs::path& path);

// Fills `buffer` from the file, repeating short and interrupted reads; fewer bytes only at its end.
std::expected<std::size_t, OsError> read_full(int fd, std::span<std::uint8_t> buffer);

// A file being received into `folder`, which gets a name there only once it is whole and checked,
// so that a receiver killed on the way leaves nothing under the file's own name. Where the file
// system allows it the file has no name at all until then (a crash leaves nothing); elsewhere it is
// a hidden ".tavrik-receiving.XXXXXX" that its writer keeps locked, which the next offer into the
// folder removes once nobody holds it. Either is created 0666 before the creation mask.
struct Unnamed {
  Fd fd;
  fs::path temporary;  // the hidden name; empty when the file has none. Its owner removes it.
};

// First removes what dead receivers left in `folder`.
std::expected<Unnamed, OsError> create_unnamed(const fs::path& folder);

// Gives the file the name `to` in its folder, never replacing anything: EEXIST when something
// (a dangling symbolic link too) is there already. The hidden name, if any, goes.
//
// A nameless file is named by a hard link, which every file system that can make one allows. A
// hidden one is named by the first of these that its file system does: a hard link; a rename that
// refuses to replace (FAT, exFAT and many network shares have no hard links); and where that too
// is refused (a file system that takes no flags on a rename), the name is first made as an empty
// file, exclusively, and the hidden file renamed over that one. On that last road a receiver
// killed between the two steps leaves an empty file under the name, never a part of one.
std::expected<void, OsError> give_name(int fd, fs::path& temporary, const fs::path& to);

// The ways of naming a hidden file, in the order they are tried.
enum class Naming : std::uint8_t {
  Link = 0,
  RenameNoReplace = 1,
  OverPlaceholder = 2,
};

// Whether nameless files may be made; on by default. Tests switch it off to walk the road of file
// systems that cannot make them.
void allow_nameless_files(bool allowed);
// The first way of naming tried; `Link` by default. Tests start later to walk the road of file
// systems that refuse the earlier ones.
void start_naming_at(Naming first);

// The longest name a folder takes: in bytes, or in UTF-16 units on the file systems that keep
// names so (FAT, exFAT, NTFS).
struct NameLimit {
  std::size_t most = 0;
  bool utf16 = false;
};
// What the system says of `folder`; nothing when it does not say.
std::optional<NameLimit> name_limit(const fs::path& folder);
// How long `name` is in the units of `limit`.
std::size_t name_length(std::string_view name, const NameLimit& limit);

// Whether a file can be made under `path`: one is made there exclusively and removed at once.
// EEXIST when something (a dangling symbolic link too) is there; a folder that refuses the name
// itself answers as it would when the file is named.
std::expected<void, OsError> try_name(const fs::path& path);

// Whether something is at `path`, a dangling symbolic link included.
bool taken(const fs::path& path);

// The folder and every missing parent (0777 before the creation mask).
std::expected<void, OsError> create_folders(const fs::path& folder);

// Whether `path` names an existing folder (following symbolic links).
bool is_folder(const fs::path& path);
// The same, with the system's error when nothing could be looked at there (ENOENT: nothing is).
std::expected<bool, OsError> folder_at(const fs::path& path);

// A modification time as whole seconds since the Unix epoch, 0 when it lies before.
std::uint64_t seconds_since_epoch(const struct timespec& time);

}  // namespace tavrik_session::transfer::io
