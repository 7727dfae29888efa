#pragma once
// history.txt: one line per session this machine took part in, oldest first, the last 500 kept.
// It holds no session content and no passwords.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-proto/access.hpp"
#include "tavrik-session/state_error.hpp"

namespace tavrik_session::history {

// The direction of a session: somebody connected to this machine, or this machine to somebody.
enum class Way : std::uint8_t { In = 0, Out = 1 };

std::string_view word(Way way);  // "in", "out"

// How a session ended.
struct Ending {
  enum Value : std::uint8_t { Ended = 0, Refused = 1, Failed = 2 };
  Value value = Ended;

  constexpr Ending() = default;
  constexpr Ending(Value v) : value(v) {}  // NOLINT: Ending::Ended reads as an Ending

  // Exactly "ended", "refused" or "failed"; any other word (another letter case too) is nothing.
  static std::optional<Ending> parse(std::string_view word);
  std::string_view word() const;

  friend constexpr bool operator==(Ending, Ending) = default;
};

struct Entry {
  std::uint64_t started = 0;  // seconds since 1970
  Way way = Way::In;
  std::string identifier;  // the other machine's short identifier as people see it
  std::string machine;     // the name it announced
  std::string address;
  std::string path;        // how the session was carried
  std::uint64_t lasted = 0;  // whole seconds
  tavrik_proto::access::Permissions permissions;  // what the viewer was granted
  Ending ending;
  std::string extra;

  // Seconds since 1970 now; 0 when the clock is set before 1970.
  static std::uint64_t now();

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The most entries the file keeps; each append beyond it drops the oldest.
inline constexpr std::size_t max_entries = 500;
// A larger file reads as empty.
inline constexpr std::uint64_t max_file_bytes = 4 * 1024 * 1024;

// The four comment lines every history file starts with, each ending in a line feed.
extern const std::string_view header;

// Whether the session was carried by a relay, so that `address` is the relay's and not the other
// machine's. The path's route number says so ("L8 …", "L9 …"); a path without one, by saying
// "relayed". Files of every version name the path this way, so old entries are told apart too.
bool relayed(const Entry& entry);

// Backslash, tab, line feed and carriage return as \\ \t \n \r; everything else as it is.
std::string escape(std::string_view text);
// The reverse; a backslash before any other character drops the backslash, and a lone one at
// the very end is dropped.
std::string unescape(std::string_view text);

// One entry as its line, without the line feed: ten fields and always nine tabs.
std::string to_line(const Entry& entry);

// The entries of a history text, in order; lines that break a rule are skipped silently.
std::vector<Entry> parse(std::string_view text);

// The entries of the file. Never fails: a missing, unreadable, non-UTF-8 or oversize file is an
// empty history.
std::vector<Entry> read(const std::filesystem::path& path);

// The same for showing the history, where a file that is there but cannot be read must not pass
// for an empty history: "{path} could not be read: {reason}". Only a missing file is empty.
std::expected<std::vector<Entry>, StateError> read_shown(const std::filesystem::path& path);

// Adds one entry and rewrites the file whole (header, then the last 500 entries) in one step, so a
// crash leaves the old or the new file and no copy of it. Appends from several processes at once
// (a host and a viewer sharing a folder) take turns on the lock file ".history.txt.lock" beside it
// and lose no line. A history file that exists but cannot be read is moved aside
// ("history.txt.unreadable-{unix seconds}") rather than replaced.
// Errors: "{dir} could not be created: {err}", "{path} could not be written: {err}".
std::expected<void, StateError> append(const std::filesystem::path& path, const Entry& entry);

// What a clear removed: the file itself (when it was there) and the copies set aside.
struct Cleared {
  bool file = false;
  std::vector<std::filesystem::path> copies;

  bool anything() const { return file || !copies.empty(); }
  friend bool operator==(const Cleared&, const Cleared&) = default;
};

// Removes the history: the file (a missing one is fine), the copies moved aside as unreadable,
// whatever appenders that died left behind and the lock file appenders take turns on, in turn
// with appenders. A history file that is a symbolic link is erased where it is written, at the
// file the link ends at (`write_target`); the link stays. Links that end at no file (they go
// round, or run on past what the system follows) hold no history: they are refused with the
// system's ELOOP and none of them is removed. Creates no folder. Error: "{path} could not be
// removed: {err}".
std::expected<Cleared, StateError> clear(const std::filesystem::path& path);

}  // namespace tavrik_session::history
