#include "tavrik-session/history.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "state/files.hpp"
#include "state/lines.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-net/transport.hpp"
#include "tavrik-session/data_folder.hpp"
#include "tavrik-session/permission_words.hpp"

namespace tavrik_session::history {

using state::OsError;

const std::string_view header =
    "# Tavrik connection history. One session per line, oldest first.\n"
    "# Written only when `history yes` is set. Delete this file, or run\n"
    "# `tavrik history --clear`, and it is gone. It holds no session\n"
    "# content and no passwords.\n";

std::string_view word(Way way) { return way == Way::In ? "in" : "out"; }

std::optional<Ending> Ending::parse(std::string_view word) {
  if (word == "ended") return Ending::Ended;
  if (word == "refused") return Ending::Refused;
  if (word == "failed") return Ending::Failed;
  return std::nullopt;
}

std::string_view Ending::word() const {
  switch (value) {
    case Ended: return "ended";
    case Refused: return "refused";
    case Failed: return "failed";
  }
  return "ended";
}

std::uint64_t Entry::now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool relayed(const Entry& entry) {
  using tavrik_net::transport::Route;
  const std::string_view path = tavrik_base::trim(entry.path);
  if (path.starts_with('L')) {
    const auto number = path.substr(1, path.find(' ') - 1);
    if (const auto route = tavrik_base::parse_unsigned<std::uint8_t>(number)) {
      return *route == static_cast<std::uint8_t>(Route::RelayNode) ||
             *route == static_cast<std::uint8_t>(Route::RelayServer);
    }
  }
  return tavrik_base::ascii_lower(path).find("relayed") != std::string::npos;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape(std::string_view text) {
  // Every special character is ASCII, so working on bytes is the same as working on characters:
  // the bytes of a multi-byte character after a backslash are copied like any others.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == text.size()) break;
    switch (text[i]) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: out += text[i];
    }
  }
  return out;
}

std::string to_line(const Entry& e) {
  return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", e.started, word(e.way), escape(e.identifier),
                     escape(e.machine), escape(e.address), escape(e.path), e.lasted,
                     settings::write_permissions(e.permissions), e.ending.word(), escape(e.extra));
}

namespace {

std::optional<Entry> parse_line(std::string_view line) {
  const std::vector<std::string_view> f = tavrik_base::split_tabs(line);
  if (f.size() < 9) return std::nullopt;
  Entry e;
  auto started = tavrik_base::parse_unsigned<std::uint64_t>(tavrik_base::trim(f[0]));
  if (!started) return std::nullopt;
  e.started = *started;
  std::string_view way = tavrik_base::trim(f[1]);
  if (way == "in") {
    e.way = Way::In;
  } else if (way == "out") {
    e.way = Way::Out;
  } else {
    return std::nullopt;
  }
  e.identifier = unescape(f[2]);
  e.machine = unescape(f[3]);
  e.address = unescape(f[4]);
  e.path = unescape(f[5]);
  auto lasted = tavrik_base::parse_unsigned<std::uint64_t>(tavrik_base::trim(f[6]));
  if (!lasted) return std::nullopt;
  e.lasted = *lasted;
  auto bits = settings::parse_permissions(f[7]);
  if (!bits) return std::nullopt;
  e.permissions = *bits;
  auto ending = Ending::parse(tavrik_base::trim(f[8]));
  if (!ending) return std::nullopt;
  e.ending = *ending;
  if (f.size() > 9) e.extra = unescape(f[9]);
  return e;
}

}  // namespace

std::vector<Entry> parse(std::string_view text) {
  std::vector<Entry> entries;
  tavrik_base::for_each_line(text, [&](std::size_t, std::string_view line) {
    auto content = state::content_of(line);
    if (!content) return;
    if (auto e = parse_line(*content)) entries.push_back(std::move(*e));
  });
  return entries;
}

std::vector<Entry> read(const std::filesystem::path& path) {
  auto got = state::read_up_to(path, max_file_bytes, true);
  if (got.state != state::Contents::State::Read) return {};
  return parse(got.bytes);
}

std::expected<std::vector<Entry>, StateError> read_shown(const std::filesystem::path& path) {
  auto got = state::read_up_to(path, max_file_bytes, true);
  auto not_read = [&](OsError why) { return std::unexpected(StateError::not_read(display_path(path), std::move(why))); };
  switch (got.state) {
    case state::Contents::State::Absent:
      if (got.unreachable()) return not_read(std::move(got.error));
      return std::vector<Entry>{};
    case state::Contents::State::TooLarge: return not_read(OsError::message("it is larger than 4 MiB, which no history file is"));
    case state::Contents::State::Unreadable: return not_read(std::move(got.error));
    case state::Contents::State::Read: break;
  }
  return parse(got.bytes);
}

std::expected<void, StateError> append(const std::filesystem::path& path, const Entry& entry) {
  if (auto made = state::ensure_parent(path); !made) return made;
  auto not_written = [&](OsError e) { return std::unexpected(StateError::not_written(display_path(path), std::move(e))); };

  // Appenders take turns on a lock file of their own: the history file itself may be moved aside
  // or replaced under a waiting appender, which would then lock a file nobody else sees.
  auto end = state::link_end(path);
  if (!end) return not_written(end.error());
  const std::filesystem::path& target = *end;
  auto lock = state::lock_beside(target);
  if (!lock) return not_written(lock.error());

  std::vector<Entry> entries;
  auto got = state::read_up_to(target, max_file_bytes, true);
  switch (got.state) {
    case state::Contents::State::Read: entries = parse(got.bytes); break;
    case state::Contents::State::Absent: break;
    case state::Contents::State::TooLarge:
    case state::Contents::State::Unreadable:
      // Starting afresh would throw away up to 500 sessions the user may still recover. What is
      // not a file at all (a folder) stays, and the write below fails on it.
      if (!state::is_regular_file(target)) break;
      if (auto aside = state::set_aside(target); !aside) return not_written(aside.error());
      break;
  }
  entries.push_back(entry);

  std::string text(header);
  std::size_t first = entries.size() > max_entries ? entries.size() - max_entries : 0;
  for (std::size_t i = first; i < entries.size(); ++i) {
    text += to_line(entries[i]);
    text += '\n';
  }
  if (auto w = state::replace_file(target, text); !w) return not_written(w.error());
  return {};
}

std::expected<Cleared, StateError> clear(const std::filesystem::path& path) {
  // Links that go round end at no file, so no history is anywhere in them; removing one of them,
  // perhaps far from the data folder, would only break what the user set up.
  auto end = state::link_end(path);
  if (!end) return std::unexpected(StateError::not_removed(display_path(path), end.error()));
  const std::filesystem::path& target = *end;
  // Waits for an appender that read the old entries, so it cannot write them back afterwards. A
  // folder that does not exist (or takes no lock file) has nothing to wait for.
  auto lock = state::lock_beside(target);
  // Whether the file was there; a missing one is no failure.
  auto removed = [](const std::filesystem::path& file) -> std::expected<bool, StateError> {
    if (::unlink(file.c_str()) == 0) return true;
    const OsError error = OsError::from_errno();
    // A read-only file system refuses the removal before it looks for the file.
    struct stat info {};
    if (error.code == ENOENT || (::lstat(file.c_str(), &info) != 0 && errno == ENOENT)) return false;
    return std::unexpected(StateError::not_removed(display_path(file), error));
  };
  auto remove_all = [&]() -> std::expected<Cleared, StateError> {
    Cleared cleared;
    // The file the link ends at, when history.txt is one: that is where the sessions are written,
    // so removing only the link would leave every line where it was. The link stays, so what is
    // written next goes where the user linked it.
    auto file = removed(target);
    if (!file) return std::unexpected(file.error());
    cleared.file = *file;
    for (auto& copy : set_aside_copies(target)) {
      auto gone = removed(copy);
      if (!gone) return std::unexpected(gone.error());
      if (*gone) cleared.copies.push_back(std::move(copy));
    }
    state::remove_dead_temporaries(target);
    return cleared;
  };
  auto cleared = remove_all();
  // The lock file goes too, still held: an appender waiting on it finds it gone and takes a new one.
  if (lock) state::remove_lock_beside(target);
  return cleared;
}

}  // namespace tavrik_session::history
