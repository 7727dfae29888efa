// `tavrik startup`: have `tavrik host` start by itself, say whether and how it does, and take
// every such arrangement away again.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/setup_common.hpp"
#include "tavrik-base/os_error.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-base/utf8.hpp"
#include "commands.hpp"
#include "tavrik-cli/console.hpp"
#include "format.hpp"
#include "setup_args.hpp"
#include "tavrik-pal/error.hpp"
#include "tavrik-pal/startup/process.hpp"
#include "tavrik-pal/startup.hpp"

namespace tavrik::setup {
namespace {

namespace out = console;
namespace pal = tavrik_pal::startup;
using pal::StartupMechanism;
using pal::StartupState;
using tavrik_base::OsError;

// The command's own failures read like the platform layer's: "backend `startup` failed: …".
std::unexpected<CommandError> startup_failure(std::string detail) {
  return failure(tavrik_pal::PalError{tavrik_pal::PalError::Backend{"startup", std::move(detail)}}.text());
}

// Nothing falls through the switch to the final return, as would any value outside the
// enumeration.
std::string_view mechanism_phrase(StartupMechanism mechanism) {
  switch (mechanism) {
    case StartupMechanism::SignInEntry: return "an entry that runs when somebody signs in";
    case StartupMechanism::SystemdUserService: return "a systemd user service";
    case StartupMechanism::LaunchAgent: return "a launch agent";
    case StartupMechanism::BootCronEntry: return "a cron entry that runs at boot";
    case StartupMechanism::Nothing: break;
  }
  return "nothing";
}

// The entry's path when the account has a home and something is there.
std::optional<std::filesystem::path> present(const std::expected<std::filesystem::path, tavrik_pal::PalError>& path) {
  struct stat info;
  // stat follows symbolic links, so a link whose target is gone counts as nothing there. A path
  // that could not be worked out counts as nothing there too.
  if (!path || ::stat(path->c_str(), &info) != 0) return std::nullopt;
  return *path;
}

// A program that could not be started and one that exited unsuccessfully both count as no.
bool ran_and_succeeded(const std::expected<pal::Ran, tavrik_pal::PalError>& ran) {
  return ran && ran->started && ran->success;
}

// The checks run in priority order and only the first match is reported, even when several
// arrangements exist. A systemd unit decides alone, enabled or not. Next comes a launch agent, but
// only on macOS, then the crontab. A launch agent on another system is mentioned only when nothing
// else applies.
StartupState current_state() {
  if (auto unit = present(pal::systemd_unit_path())) {
    const std::string unit_text = pal::path_text(*unit);
    // is-enabled succeeds only for an enabled unit. A systemctl that fails or cannot be started
    // therefore gives the "not enabled" answer.
    if (ran_and_succeeded(pal::run("systemctl", {"--user", "is-enabled", std::string(pal::unit_name)}))) {
      return {fmt::format("Tavrik starts with this machine, through {}.", unit_text), std::nullopt, true,
              StartupMechanism::SystemdUserService};
    }
    return {fmt::format("There is a unit at {} but it is not enabled.", unit_text), std::nullopt, false,
            StartupMechanism::SystemdUserService};
  }
  // Only macOS starts launch agents: anywhere else one is a file nothing reads.
  const auto agent = present(pal::launch_agent_path());
  if (agent && pal::this_system == pal::System::MacOs) {
    return {fmt::format("Tavrik starts when you log in, through {}.", pal::path_text(*agent)), std::nullopt, true,
            StartupMechanism::LaunchAgent};
  }
  const auto lines = pal::crontab_lines();
  if (std::ranges::any_of(lines, pal::is_our_crontab_line)) {
    return {"Tavrik starts at boot, from this account's crontab.", std::nullopt, true, StartupMechanism::BootCronEntry};
  }
  if (agent) {
    return {fmt::format("There is a launch agent at {}, but only macOS reads one, so it starts nothing here. "
                        "`tavrik startup off` removes it.",
                        pal::path_text(*agent)),
            std::nullopt, false, StartupMechanism::LaunchAgent};
  }
  return {"Tavrik does not start by itself on this machine.", std::nullopt, false, StartupMechanism::Nothing};
}

// The hint depends only on installed. A unit that is not enabled, or a launch agent outside macOS,
// therefore gets "turn it on".
Outcome status() {
  const StartupState state = current_state();
  out::line("Tavrik and this machine's startup");
  out::line();
  out::line("  " + state.detail);
  if (state.installed) {
    out::line(format::labelled("mechanism", mechanism_phrase(state.mechanism), format::kBannerColumn));
    out::line();
    out::line("  Turn it off with:  tavrik startup off");
  } else {
    out::line();
    out::line("  Turn it on with:   tavrik startup on");
  }
  out::line();
  return {};
}

// The arrangement runs this same program with `host`, plus --data-dir exactly as given here. For
// example, `tavrik startup on --data-dir /srv/t` records `<program> host --data-dir /srv/t`.
// --all-users goes into the plan; --elevate is not read.
Outcome turn_on(const SetupArgs& args) {
  std::vector<std::string> arguments{"host"};
  if (args.data_dir) {
    arguments.push_back("--data-dir");
    arguments.push_back(*args.data_dir);
  }
  auto program = pal::own_program_path();
  if (!program) return startup_failure("this program could not be found on disk: " + program.error().text());

  auto state = pal::enable_startup(pal::StartupPlan{std::move(*program), std::move(arguments), args.all_users});
  if (!state) return failure(state.error().text());

  out::line("Tavrik will start with this machine");
  out::line();
  out::line("  " + state->detail);
  out::line(format::labelled("mechanism", mechanism_phrase(state->mechanism), format::kBannerColumn));
  // The warning follows a startup that is already enabled; it never stops one.
  if (auto warning = unattended_warning(args.data_dir)) {
    out::line();
    out::line("  BUT: " + *warning);
  }
  out::line();
  out::line("  Let it through the firewall too:  tavrik firewall allow");
  out::line();
  return {};
}

std::expected<void, std::string> remove_entry_file(const std::filesystem::path& path) {
  // unlink removes a symbolic link itself, not the file it points to. errno is read straight after
  // the failure, before anything can change it.
  if (::unlink(path.c_str()) == 0) return {};
  return std::unexpected(fmt::format("{} could not be removed: {}", pal::path_text(path), OsError::from_errno().text()));
}

// The table without our lines, fed to `crontab -` byte for byte: lines that are not UTF-8 (an
// old Latin-1 comment) go back exactly as they came.
std::expected<void, std::string> rewrite_crontab(const std::vector<std::string>& kept) {
  // The kept lines are joined with line feeds, the end is trimmed, and exactly one line feed is
  // put back. With no kept lines the table is a single line feed, which replaces the crontab with
  // an empty one.
  std::string table;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) table += '\n';
    table += kept[i];
  }
  table.resize(tavrik_base::trim_end(table).size());
  table += '\n';

  auto ran = pal::run_raw("crontab", {"-"}, table);
  if (!ran) {
    const std::string error = ran.error().error.text();
    // Each stage names where running crontab failed: it could not start, its input could not be
    // written, or it could not be waited for.
    switch (ran.error().stage) {
      case pal::RunFailure::Stage::Start: return std::unexpected("this machine has no usable crontab: " + error);
      case pal::RunFailure::Stage::Feed: return std::unexpected("crontab would not accept input: " + error);
      case pal::RunFailure::Stage::Finish: return std::unexpected("crontab did not finish: " + error);
    }
  }
  // crontab ran but exited unsuccessfully. Its error output is made valid UTF-8 and trimmed to
  // form the message.
  if (!ran->success) {
    return std::unexpected("crontab refused it: " +
                           std::string(tavrik_base::trim(tavrik_base::utf8_lossy(ran->stderr))));
  }
  return {};
}

// Unlike current_state, this removes every arrangement it finds, not only the first: the unit, a
// launch agent on any system, and our crontab lines. A file that cannot be removed stops it at
// once. Earlier removals stay done but are not named in the output.
Outcome turn_off() {
  std::vector<std::string> removed;

  if (auto unit = present(pal::systemd_unit_path())) {
    (void)pal::run("systemctl", {"--user", "disable", "--now", std::string(pal::unit_name)});
    if (auto gone = remove_entry_file(*unit); !gone) return startup_failure(gone.error());
    (void)pal::run("systemctl", {"--user", "daemon-reload"});
    removed.emplace_back("the systemd unit");
  }

  if (auto agent = present(pal::launch_agent_path())) {
    const std::string target = fmt::format("gui/{}/{}", pal::uid(), pal::launch_agent_label);
    // bootout on the gui/<uid>/<label> target is tried first. The older `unload -w` on the file
    // runs only when that does not succeed.
    if (!ran_and_succeeded(pal::run("launchctl", {"bootout", target}))) {
      (void)pal::run("launchctl", {"unload", "-w", pal::path_text(*agent)});
    }
    if (auto gone = remove_entry_file(*agent); !gone) return startup_failure(gone.error());
    removed.emplace_back("the launch agent");
  }

  // Raw lines, so lines that are not UTF-8 go back byte for byte. The table is rewritten only when
  // it holds one of our lines.
  const auto lines = pal::crontab_raw_lines();
  if (std::ranges::any_of(lines, pal::is_our_crontab_line)) {
    std::vector<std::string> kept;
    std::ranges::copy_if(lines, std::back_inserter(kept), [](const std::string& l) { return !pal::is_our_crontab_line(l); });
    if (auto written = rewrite_crontab(kept); !written) return startup_failure(written.error());
    removed.emplace_back("the crontab entry");
  }

  std::string sentence = "Tavrik was not set to start by itself; nothing was changed.";
  if (!removed.empty()) {
    sentence = "Removed ";
    // The parts are joined with "and". For example, removing a unit and a crontab entry reads
    // "Removed the systemd unit and the crontab entry."
    for (std::size_t i = 0; i < removed.size(); ++i) sentence += (i > 0 ? " and " : "") + removed[i];
    sentence += ".";
  }
  out::line("Tavrik will not start with this machine");
  out::line();
  out::line("  " + sentence);
  out::line();
  return {};
}

}  // namespace

// With no action this reports the status. Only on uses --all-users and --data-dir; off and status
// ignore every option.
Outcome cmd_startup(Words words) {
  auto args = parse(words);
  if (!args) return std::unexpected(args.error());
  const std::string action = args->action.value_or("status");
  if (action == "status") return status();
  if (action == "on") return turn_on(*args);
  if (action == "off") return turn_off();
  return failure(fmt::format("unknown action `{}`. Use: on, off, status", action));
}

}  // namespace tavrik::setup
