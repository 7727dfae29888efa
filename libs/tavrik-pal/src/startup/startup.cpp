#include "tavrik-pal/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "tavrik-base/text.hpp"
#include "tavrik-base/utf8.hpp"

namespace tavrik_pal::startup {
namespace {

using error::PalError;
using tavrik_base::OsError;

PalError startup_failure(std::string detail) { return PalError::Backend{"startup", std::move(detail)}; }

// systemd reads a unit's command line in three passes, each of which would change some of our
// characters: specifiers ("%h") over the whole line, C escapes and quotes while splitting it into
// words, and "$VAR" in the arguments when it starts the service. The program itself is taken as a
// literal path after the first two passes, so a "$" in it must stay single.
std::string quote_for_unit(std::string_view text, bool expands_variables) {
  bool needs_quotes = text.empty();
  std::string body;
  body.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case ' ':
      case '\t':
      case '\'':
        needs_quotes = true;
        body += c;
        break;
      case '"':
        needs_quotes = true;
        body += "\\\"";
        break;
      case '%':
        needs_quotes = true;
        body += "%%";
        break;
      case '\\':
        needs_quotes = true;
        body += "\\\\";
        break;
      case '\n':
        needs_quotes = true;
        body += "\\n";
        break;
      case '\r':
        needs_quotes = true;
        body += "\\r";
        break;
      case '$':
        if (expands_variables) {
          needs_quotes = true;
          body += "$$";
        } else {
          body += c;
        }
        break;
      default:
        body += c;
    }
  }
  if (!needs_quotes) return body;
  return "\"" + body + "\"";
}

std::optional<std::string> usable_user() {
  const char* user = std::getenv("USER");
  if (user == nullptr || *user == '\0' || !tavrik_base::is_utf8(user)) return std::nullopt;
  return std::string(user);
}

std::expected<std::filesystem::path, PalError> under_home(std::initializer_list<std::string_view> parts) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected(startup_failure("this account has no HOME, so there is nowhere to put the entry"));
  std::filesystem::path path(home);
  for (auto part : parts) path /= part;
  return path;
}

std::vector<std::string> owned_lines(std::string_view text) {
  std::vector<std::string> lines;
  tavrik_base::for_each_line(text, [&](std::size_t, std::string_view line) { lines.emplace_back(line); });
  return lines;
}

// The line of systemctl's that says there is no systemd to talk to (a container or a chroot, or
// an account whose user manager is not running): "Failed to connect to bus: …", "… to user scope
// bus …", "System has not been booted with systemd …". What else it said (the link it made on
// the way) is left out, as that is taken back.
std::optional<std::string> no_systemd_line(const Ran& ran) {
  std::optional<std::string> found;
  tavrik_base::for_each_line(ran.stderr, [&](std::size_t, std::string_view line) {
    line = tavrik_base::trim(line);
    const bool no_bus = line.find("Failed to connect to") != std::string_view::npos &&
                        line.find("bus") != std::string_view::npos;
    if (!found && (no_bus || line.find("has not been booted with systemd") != std::string_view::npos)) {
      found = std::string(line);
    }
  });
  return found;
}

// The unit as it stood before `on` wrote it, so that a failed `on` can put it back.
struct UnitBefore {
  std::optional<std::string> text;  // none: there was no unit
  bool enabled = false;
  std::vector<std::filesystem::path> made;  // the unit's folders that were not there yet, deepest first
};

UnitBefore unit_before(const std::filesystem::path& unit) {
  UnitBefore before;
  std::error_code ec;
  for (auto folder = unit.parent_path(); folder.has_relative_path() && !std::filesystem::exists(folder, ec);
       folder = folder.parent_path()) {
    before.made.push_back(folder);
  }
  if (!std::filesystem::is_regular_file(unit, ec)) return before;
  std::ifstream in(unit, std::ios::binary);
  if (!in) return before;
  before.text = std::string(std::istreambuf_iterator<char>(in), {});
  auto enabled = run("systemctl", {"--user", "is-enabled", std::string(unit_name)});
  before.enabled = enabled && enabled->started && enabled->success;
  return before;
}

// Takes back what a failed enable did: `enable --now` links the unit into default.target.wants
// before it asks the running systemd to start it, and a system without one keeps the link. The
// unit that was there before, if any, is put back as it was.
void put_back(const std::filesystem::path& unit, const UnitBefore& before) {
  if (!before.enabled) (void)run("systemctl", {"--user", "disable", std::string(unit_name)});
  if (before.text) {
    (void)write_file(unit, *before.text);
  } else {
    (void)::unlink(unit.c_str());
  }
  for (const auto& folder : before.made) (void)::rmdir(folder.c_str());  // only while empty
  (void)run("systemctl", {"--user", "daemon-reload"});
}

std::expected<StartupState, PalError> enable_systemd_service(const StartupPlan& plan) {
  auto unit = systemd_unit_path();
  if (!unit) return std::unexpected(unit.error());
  const UnitBefore before = unit_before(*unit);
  if (auto written = write_file(*unit, systemd_unit_text(plan)); !written) return std::unexpected(written.error());

  (void)run("systemctl", {"--user", "daemon-reload"});
  auto enabled = run("systemctl", {"--user", "enable", "--now", std::string(unit_name)});
  if (!enabled || !enabled->success) {
    // A failed `on` leaves things as it found them, so that `startup` does not go on to say that
    // Tavrik starts with this machine.
    put_back(*unit, before);
    if (!enabled) return std::unexpected(enabled.error());
    if (auto why = no_systemd_line(*enabled)) {
      return std::unexpected(startup_failure(
          "systemd is not running here, so it cannot start Tavrik, and nothing was changed (systemctl: " + *why + ")"));
    }
    return std::unexpected(startup_failure("systemd would not enable the unit: " + enabled->message()));
  }

  auto user = usable_user();
  bool lingers = false;
  if (user) {
    auto linger = run("loginctl", {"enable-linger", *user});
    lingers = linger && linger->success;
  }
  std::string detail;
  if (lingers) {
    detail = fmt::format("Tavrik starts with this machine, whether or not anybody logs in. Unit: {}", path_text(*unit));
  } else {
    detail = fmt::format(
        "Tavrik starts when {} logs in. To have it start at boot with nobody logged in, run: sudo loginctl "
        "enable-linger {}",
        user ? *user : "this account", user ? *user : "<user>");
  }
  return StartupState{std::move(detail), plan.program, true, StartupMechanism::SystemdUserService};
}

std::expected<StartupState, PalError> enable_launch_agent(const StartupPlan& plan) {
  auto agent = launch_agent_path();
  if (!agent) return std::unexpected(agent.error());
  if (auto written = write_file(*agent, launch_agent_text(plan)); !written) return std::unexpected(written.error());

  std::string agent_text = path_text(*agent);
  auto bootstrap = run("launchctl", {"bootstrap", "gui/" + uid(), agent_text});
  if (!bootstrap || !bootstrap->started || !bootstrap->success) (void)run("launchctl", {"load", "-w", agent_text});

  return StartupState{
      fmt::format("Tavrik starts when you log in, through {}. It does not start at the login window: screen recording "
                  "is granted per user, so there is nobody to have granted it until somebody logs in.",
                  agent_text),
      plan.program, true, StartupMechanism::LaunchAgent};
}

}  // namespace

std::string quote(std::string_view text) { return quote_for_unit(text, true); }

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return tavrik_base::utf8_lossy(path.native()); }

std::string systemd_unit_text(const StartupPlan& plan) {
  std::string command = quote_for_unit(path_text(plan.program), false);
  for (const auto& argument : plan.arguments) {
    command += ' ';
    command += quote(argument);
  }
  return "[Unit]\n"
         "Description=Tavrik\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + command + "\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::string launch_agent_text(const StartupPlan& plan) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>" + std::string(launch_agent_label) + "</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n";
  text += "\t\t<string>" + xml_escape(path_text(plan.program)) + "</string>\n";
  for (const auto& argument : plan.arguments) text += "\t\t<string>" + xml_escape(argument) + "</string>\n";
  text +=
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<dict>\n"
      "\t\t<key>SuccessfulExit</key>\n"
      "\t\t<false/>\n"
      "\t</dict>\n"
      "</dict>\n"
      "</plist>\n";
  return text;
}

std::expected<void, PalError> write_file(const std::filesystem::path& path, std::string_view contents) {
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(startup_failure(fmt::format("{} could not be created: {}", path_text(dir), OsError::from_code(ec.value()).text())));
  }
  const auto failed = [&](OsError error) {
    return std::unexpected(startup_failure(fmt::format("{} could not be written: {}", path_text(path), error.text())));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed(OsError::from_errno());
  while (!contents.empty()) {
    ssize_t wrote = ::write(fd, contents.data(), contents.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      OsError error = wrote < 0 ? OsError::from_errno() : OsError::from_code(EIO);
      ::close(fd);
      return failed(error);
    }
    contents.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (::close(fd) != 0 && errno != EINTR) return failed(OsError::from_errno());
  return {};
}

std::string uid() {
  auto ran = run("id", {"-u"});
  if (ran && ran->started && ran->success) return std::string(tavrik_base::trim(ran->stdout));
  return std::string(fallback_uid);
}

std::expected<std::filesystem::path, PalError> systemd_unit_path() {
  return under_home({".config", "systemd", "user", unit_name});
}

std::expected<std::filesystem::path, PalError> launch_agent_path() {
  return under_home({"Library", "LaunchAgents", fmt::format("{}.plist", launch_agent_label)});
}

std::vector<std::string> crontab_lines() {
  auto ran = run("crontab", {"-l"});
  if (!ran || !ran->started || !ran->success) return {};
  return owned_lines(ran->stdout);
}

std::vector<std::string> crontab_raw_lines() {
  auto ran = run_raw("crontab", {"-l"});
  if (!ran || !ran->success) return {};
  return owned_lines(ran->stdout);
}

bool is_our_crontab_line(std::string_view line) { return line.ends_with("Tavrik"); }

std::expected<StartupState, PalError> enable_startup(const StartupPlan& plan, System system) {
  struct stat info;
  if (::stat(plan.program.c_str(), &info) != 0) {
    return std::unexpected(PalError::InvalidArgument{
        "program", fmt::format("there is nothing at {}. Something that is not on disk cannot be started at sign-in.",
                               path_text(plan.program))});
  }
  if (have("systemctl")) return enable_systemd_service(plan);
  if (system == System::MacOs) return enable_launch_agent(plan);
  return std::unexpected(startup_failure(
      "nothing here can start Tavrik at sign-in: there is no systemctl for a systemd user service, and launch "
      "agents work only on macOS"));
}

std::expected<std::filesystem::path, OsError> own_program_path() {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t got = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(OsError::from_errno());
    if (static_cast<std::size_t>(got) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(got));
      return std::filesystem::path(std::move(buffer));
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace tavrik_pal::startup
