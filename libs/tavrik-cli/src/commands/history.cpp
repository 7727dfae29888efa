// `tavrik history`: the sessions this machine took part in, newest first, and `--clear` to
// forget them. Times are shown in UTC.

#include <filesystem>
#include <ranges>

#include <fmt/format.h>

#include "commands/history_cells.hpp"
#include "commands/setup_common.hpp"
#include "commands.hpp"
#include "tavrik-cli/console.hpp"
#include "format.hpp"
#include "option_table.hpp"
#include "tavrik-session/data_folder.hpp"
#include "tavrik-session/history.hpp"
#include "tavrik-session/installation.hpp"
#include "tavrik-session/permission_words.hpp"
#include "tavrik-base/text.hpp"

namespace tavrik::past {
namespace {

namespace out = console;
namespace history = tavrik_session::history;

struct HistoryArgs {
  bool all = false;
  bool clear = false;
  std::optional<std::string> data_dir;
};

using namespace tavrik::options;
using R = HistoryArgs;

const Option<R> kHistoryOptions[] = {
    {"--all", SetFlag<R>{&R::all, true}},
    {"--clear", SetFlag<R>{&R::clear, true}},
    {"--data-dir", SetOptional<R>{&R::data_dir}, "--data-dir needs a path"},
};

constexpr std::size_t kNewestShown = 20;

std::string file_line(const std::string& path) { return format::labelled("file", path, format::kBannerColumn); }

// Clearing touches nothing but the history file, the copies of it set aside as unreadable, what
// dead writers left and the lock file writers take turns on: no folder or identity is made for it.
Outcome clear(const std::filesystem::path& path) {
  auto cleared = history::clear(path);
  if (!cleared) return failure(cleared.error().text());
  if (!cleared->anything()) {
    out::line("There is no history to clear.");
    out::line();
    out::linef("  {} is not there, so nothing was removed.",
               tavrik_session::display_path(tavrik_session::write_target(path)));
    out::line();
    return {};
  }
  out::line("The history is gone.");
  out::line();
  if (cleared->file) {
    for (const auto& line : setup::removed_lines(path)) out::line(line);
  }
  for (const auto& copy : cleared->copies) out::linef("  {} was removed.", tavrik_session::display_path(copy));
  out::line("  Nothing else was touched: this machine's identity, its");
  out::line("  settings and its address book are separate files.");
  out::line();
  return {};
}

std::string row(std::string_view when, std::string_view way, std::string_view identifier, std::string_view machine,
                std::string_view lasted, std::string_view could) {
  return fmt::format("  {} {} {} {} {} {}", format::pad_right(when, 20), format::pad_right(way, 4),
                     format::pad_right(identifier, 16), format::pad_right(machine, 22), format::pad_right(lasted, 9),
                     could);
}

Outcome list(const std::filesystem::path& folder, const std::filesystem::path& path, bool all) {
  // A history file or data folder that cannot be read must not pass for an empty history.
  auto read = history::read_shown(path);
  if (!read) return failure(read.error().text());
  const std::vector<history::Entry>& entries = *read;
  // The folder is loaded for the `history` switch.
  auto installation = tavrik_session::Installation::load(folder);
  if (!installation) return failure(installation.error().text());
  const bool recording = installation->settings.history;
  const std::string shown_path = tavrik_session::display_path(path);

  out::line("What has happened on this machine");
  out::line();
  if (entries.empty()) {
    if (recording) {
      out::line("  Nothing yet. Sessions are recorded here as they end.");
    } else {
      out::line("  Nothing, and nothing will be: `history no` is set in the");
      out::line("  settings, so Tavrik is not recording sessions.");
    }
    out::line();
    out::line(file_line(shown_path));
    out::line();
    return {};
  }

  // The file grows at its end, so its reverse order is newest first; times are not sorted,
  // because a clock that was set back must not reorder what happened.
  const std::size_t total = entries.size();
  const std::size_t shown = all ? total : std::min(total, kNewestShown);
  out::line(row("WHEN", "WAY", "IDENTIFIER", "MACHINE", "LASTED", "THEY COULD"));
  for (const history::Entry& entry : entries | std::views::reverse | std::views::take(shown)) {
    out::line(row(format::utc_minute(entry.started), history::word(entry.way), format::printable(entry.identifier),
                  machine_cell(entry.machine), lasted_cell(entry.lasted),
                  tavrik_session::settings::write_permissions(entry.permissions)));
  }
  out::line();
  if (shown == total) {
    out::linef("  {}.", tavrik_base::count_of(total, "session", "sessions"));
  } else {
    out::linef("  {} of {} sessions. Add --all for the rest.", shown, total);
  }
  out::line("  in  = somebody connected to this machine");
  out::line("  out = this machine connected to somebody");
  out::line();
  out::line(file_line(shown_path));
  out::line("  forget it all  tavrik history --clear");
  if (!recording) out::line("  note           `history no` is set, so nothing new is being added.");
  out::line();
  return {};
}

}  // namespace

Outcome cmd_history(Words words) {
  HistoryArgs args;
  auto read = read_options<R>(words, kHistoryOptions, args, refuse_every_word<R>("unknown option `{}`"));
  if (!read) return std::unexpected(read.error());

  const std::filesystem::path folder = setup::data_folder(args.data_dir);
  const std::filesystem::path path = folder / tavrik_session::history_file_name;
  if (args.clear) return clear(path);
  return list(folder, path, args.all);
}

}  // namespace tavrik::past
