#pragma once
// Having `tavrik host` start by itself when its user signs in: a systemd user service where
// systemctl is present, otherwise a launch agent on macOS. Elsewhere there is no mechanism, and
// installing refuses rather than write a file nothing reads. Crontab entries are only read here (the
// startup command recognises and removes them); none is ever written.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-base/os_error.hpp"
#include "tavrik-pal/error.hpp"
#include "tavrik-pal/startup/process.hpp"
#include "tavrik-pal/startup/system.hpp"

namespace tavrik_pal::startup {

enum class StartupMechanism : std::uint8_t {
  SignInEntry = 0,         // an entry that runs when somebody signs in
  SystemdUserService = 1,
  LaunchAgent = 2,
  BootCronEntry = 3,       // a crontab line that runs at boot
  Nothing = 4,
};

struct StartupPlan {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  bool all_users = false;  // carried for the caller; enable_startup does not look at it
};

struct StartupState {
  std::string detail;                            // a sentence for the user
  std::optional<std::filesystem::path> program;  // what the entry starts, when known
  bool installed = false;
  StartupMechanism mechanism = StartupMechanism::Nothing;

  friend bool operator==(const StartupState&, const StartupState&) = default;
};

inline constexpr std::string_view unit_name = "tavrik.service";
inline constexpr std::string_view launch_agent_label = "com.tavrik.tavrik";
inline constexpr std::string_view fallback_uid = "501";

// One argument for the command line of a systemd unit, written so that systemd hands it over
// unchanged: "%", "$" and "\" are doubled (systemd would otherwise expand specifiers, variables
// and escapes), a double quote is escaped, line breaks become "\n" and "\r", and the result is put
// in double quotes when it holds white space, a quote or any of those characters, or is empty.
// A text with none of them is returned as it is.
std::string quote(std::string_view text);

// XML text: & < > " and ' replaced by their entities, in that order.
std::string xml_escape(std::string_view text);

// The whole systemd user unit, and the whole launch agent property list, for a plan.
std::string systemd_unit_text(const StartupPlan& plan);
std::string launch_agent_text(const StartupPlan& plan);

// Creates the file's folder with all missing parents, then writes the file anew.
std::expected<void, error::PalError> write_file(const std::filesystem::path& path, std::string_view contents);

// The numeric user id from `id -u`, or "501" when that does not run and succeed.
std::string uid();

// $HOME/.config/systemd/user/tavrik.service and $HOME/Library/LaunchAgents/com.tavrik.tavrik.plist;
// an account without HOME has neither.
std::expected<std::filesystem::path, error::PalError> systemd_unit_path();
std::expected<std::filesystem::path, error::PalError> launch_agent_path();

// The lines of `crontab -l` (line feeds and the carriage return before one removed, nothing
// trimmed), or none when it does not run and succeed. The raw form keeps every byte as the
// crontab holds it, for rewriting the table without touching lines that are not UTF-8.
std::vector<std::string> crontab_lines();
std::vector<std::string> crontab_raw_lines();

// Whether a crontab line is one of ours: it ends in exactly "Tavrik".
bool is_our_crontab_line(std::string_view line);

// Installs the entry for `plan` and says how it will start. Without systemctl, on a system other
// than macOS, nothing is written and the answer is a "startup" failure saying what is missing.
std::expected<StartupState, error::PalError> enable_startup(const StartupPlan& plan, System system = this_system);

// The path of the running program.
std::expected<std::filesystem::path, tavrik_base::OsError> own_program_path();

// A path as text for messages and entries: invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

}  // namespace tavrik_pal::startup
