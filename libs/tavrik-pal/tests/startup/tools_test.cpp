// Every road through the start-up and firewall functions, against stub tools: the exact command
// lines run, what each was fed, the answer and the files left under HOME.

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "stub_tools.hpp"
#include "tavrik-pal/startup/firewall.hpp"
#include "tavrik-pal/startup.hpp"

namespace tavrik_pal::startup {
namespace {

using testing::Answer;
using testing::Stub;
using testing::StubMachine;

// Each value selects one call made by act. The comments give the arguments and the System value
// wherever the name alone does not make them plain.
enum class Act {
  Enable,          // enable_startup for {root}/tavrik host --data-dir "/srv/my data", off macOS
  EnableOnMac,     // the same on macOS
  EnableMissing,   // enable_startup for {root}/absent
  // Uid, Crontab and CrontabRaw call uid, crontab_lines and crontab_raw_lines without arguments.
  Uid,
  Crontab,
  CrontabRaw,
  FeedCrontab,     // run_raw("crontab", {"-"}) with a table
  // Both ask with System::Other. Status770 asks about port 770 to see whether a listing of 7707 is
  // taken to match it.
  Status7707,      // off macOS
  Status770,
  StatusOnMac,     // port 7707 on macOS
  Allow,           // allow_firewall(7707, 27817) off macOS
  AllowOnMac,      // the same on macOS: the running program on the application firewall
  AllowProgram,    // allow_firewall({root}/tavrik, 7707, 27817) on macOS
  AllowAppTool,    // the application firewall's tool at {root}/libexec/socketfilterfw
  Remove,          // off macOS
  RemoveOnMac,
};

// One scenario. It holds the stubs to install, the action, the command lines expected in call
// order, the rendered result with placeholders, an optional step run after the stubs are added,
// and the exact bytes expected in fed.log.
struct Row {
  std::string name;
  std::vector<Stub> stubs;
  Act act;
  std::vector<std::string> calls;
  std::string result;
  // Runs after the row's stubs are added, so it can unset variables, point HOME elsewhere or place
  // extra stubs and files.
  std::function<void(StubMachine&)> prepare = {};
  // Stays empty for every row that feeds nothing, because a stub writes to fed.log only when its
  // input was non-empty.
  std::string fed = "";
};

// These two paths are relative to HOME, the form home_files lists. The next two prefix {home} for
// messages that use full paths.
const std::string unit_file = ".config/systemd/user/tavrik.service";
const std::string agent_file = "Library/LaunchAgents/com.tavrik.tavrik.plist";
const std::string unit_path = "{home}/" + unit_file;
const std::string agent_path = "{home}/" + agent_file;
// Rendered StartupState texts: the mechanism as a number (1 for the systemd unit and 2 for the
// launch agent in these texts), installed or absent, the program and the detail.
const std::string lingers =
    "1 installed {root}/tavrik: Tavrik starts with this machine, whether or not anybody logs in. Unit: " + unit_path;
// The linger hint names the user taken from USER. anybody_signs_in is what the rows with USER
// unset, empty or not UTF-8 expect, with <user> in place of a name.
const std::string alice_signs_in =
    "1 installed {root}/tavrik: Tavrik starts when alice logs in. To have it start at boot with nobody logged in, "
    "run: sudo loginctl enable-linger alice";
const std::string anybody_signs_in =
    "1 installed {root}/tavrik: Tavrik starts when this account logs in. To have it start at boot with nobody logged "
    "in, run: sudo loginctl enable-linger <user>";
const std::string agent_installed =
    "2 installed {root}/tavrik: Tavrik starts when you log in, through " + agent_path +
    ". It does not start at the login window: screen recording is granted per user, so there is nobody to have "
    "granted it until somebody logs in.";
// The three systemctl runs of a successful enable, in order: the version probe, the reload, then
// enable and start.
const std::vector<std::string> systemd_calls = {"systemctl --version", "systemctl --user daemon-reload",
                                                "systemctl --user enable --now tavrik.service"};
const std::string not_root = "ERROR: You need to be root to run this script\n";
const std::string polkit = "Authorization failed.\n    Make sure polkit agent is running or run the application as superuser.\n";
const std::string denied = "Permission denied (os error 13)";
// Firewall states render as name | state number | detail | hint, with - where there is no hint.
const std::string mac_status = "the macOS application firewall | 2 | macOS asks the first time Tavrik listens, and remembers the answer. | -";
const std::string no_tool = "Tavrik found no firewall tool it can use here (ufw or firewalld)";
const std::string no_tool_status =
    "no ufw or firewalld | 2 | " + no_tool +
    ", so it cannot tell whether its ports are open. Open TCP 7707 for sessions and UDP 27817 for finding machines "
    "by hand in whatever firewall this machine has. | -";
// Ends in an empty files list: when no mechanism applies, the expectation is that nothing is
// written under HOME.
const std::string nothing_starts_here =
    "error: backend `startup` failed: nothing here can start Tavrik at sign-in: there is no systemctl for a systemd "
    "user service, and launch agents work only on macOS\nfiles: ";

// Appends to a copy, so the shared call lists above stay unchanged for other rows.
std::vector<std::string> with(std::vector<std::string> calls, std::initializer_list<std::string> more) {
  calls.insert(calls.end(), more);
  return calls;
}

// Creates the file without an execute bit. The rows that touch {root}/tavrik need it only to
// exist, and home-file uses the same helper to make HOME a plain file.
void touch(const std::filesystem::path& path) { std::ofstream(path) << "#!/bin/sh\n"; }

void unset(const char* name) { testing::set_env(name, std::nullopt); }

// The mechanism is cast to int, so the expected strings can use numbers instead of enum names.
std::string render(const StartupState& state) {
  return fmt::format("{} {} {}: {}", static_cast<int>(state.mechanism), state.installed ? "installed" : "absent",
                     state.program ? state.program->string() : "-", state.detail);
}
std::string render(const FirewallState& state) {
  return fmt::format("{} | {} | {} | {}", state.name, state.state, state.detail, state.hint.value_or("-"));
}
// An error renders as "error: " plus its full text, so each row compares success and failure as
// one string.
template <class T>
std::string render(const std::expected<T, PalError>& result) {
  return result ? render(*result) : "error: " + result.error().text();
}
// The brackets make empty and space-padded lines visible: a blank line shows as [] and "  c  "
// keeps its spaces.
std::string render(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += "[" + line + "]";
  return out;
}

// The plan is built from this machine's root on every call, so its program path differs per row;
// expected texts name it as {root}/tavrik.
std::string act(Act what, StubMachine& machine) {
  const StartupPlan plan{machine.root() / "tavrik", {"host", "--data-dir", "/srv/my data"}, false};
  switch (what) {
    case Act::Enable:
    case Act::EnableOnMac:
    // EnableMissing uses the overload without a System argument and a program path that was never
    // created.
    case Act::EnableMissing: {
      auto state = what == Act::Enable        ? enable_startup(plan, System::Other)
                   : what == Act::EnableOnMac ? enable_startup(plan, System::MacOs)
                                              : enable_startup({machine.root() / "absent", {"host"}, false});
      // The files are listed only once the entry has been written.
      return render(state) + "\nfiles: " + fmt::format("{}", fmt::join(machine.home_files(), ", "));
    }
    case Act::Uid: return uid();
    case Act::Crontab: return render(crontab_lines());
    case Act::CrontabRaw: return render(crontab_raw_lines());
    case Act::FeedCrontab: {
      // The table holds a byte that is not UTF-8, to show that run_raw feeds bytes unchanged; the
      // stub copies them into fed.log.
      auto ran = run_raw("crontab", {"-"}, "# mine \xff\n@reboot /opt/tavrik host\n");
      return ran ? fmt::format("success {}", ran->success) : ran.error().error.text();
    }
    case Act::Status7707: return render(firewall_status(7707, System::Other));
    case Act::Status770: return render(firewall_status(770, System::Other));
    case Act::StatusOnMac: return render(firewall_status(7707, System::MacOs));
    case Act::Allow: return render(allow_firewall(7707, 27817, System::Other));
    case Act::AllowOnMac: return render(allow_firewall(7707, 27817, System::MacOs));
    case Act::AllowProgram: return render(allow_firewall(machine.root() / "tavrik", 7707, 27817, System::MacOs));
    // Takes the tool's path as an argument, which lets a stub stand at a path of the test's
    // choosing instead of the system one.
    case Act::AllowAppTool:
      return render(detail::allow_firewall_with_tool((machine.root() / "libexec" / "socketfilterfw").string(),
                                                     machine.root() / "tavrik", 7707, 27817));
    case Act::Remove: return render(remove_firewall(7707, System::Other));
    case Act::RemoveOnMac: return render(remove_firewall(7707, System::MacOs));
  }
  // Reached only if what holds a value outside the enumerators; it keeps every path through the
  // function returning a string.
  return "?";
}

// Each call builds fresh rows. The stubs named below are copied into every row that uses them.
std::vector<Row> rows() {
  const Stub systemctl{"systemctl", {}};
  const Stub loginctl{"loginctl", {}};
  const Stub launchctl{"launchctl", {}};
  // id answers -u with 1000, which the launch agent rows expect to see in gui/1000.
  const Stub id{"id", {{"-u", 0, "1000\n"}}};
  const Stub ufw{"ufw", {}};
  const Stub firewalld{"firewall-cmd", {}};
  // ufw answers its version probe, then takes away its own execute bit, so the next ufw call fails
  // with permission denied.
  const Stub ufw_gone_after_probe{"ufw", {{"--version", 0, "ufw 0.36\n", "", true}}};
  const Stub app_tool{"socketfilterfw", {}};
  return {
      // Start at sign-in: the systemd road.
      {"systemd service that lingers", {systemctl, loginctl, id}, Act::Enable,
       with(systemd_calls, {"loginctl enable-linger alice"}), lingers + "\nfiles: " + unit_file},
      {"linger refused, failed reload ignored",
       {{"systemctl", {{"--user daemon-reload", 1, "", "reload failed"}}},
        {"loginctl", {{"enable-linger alice", 1, "", "Access denied\n"}}}},
       Act::Enable, with(systemd_calls, {"loginctl enable-linger alice"}), alice_signs_in + "\nfiles: " + unit_file},
      {"loginctl missing", {systemctl}, Act::Enable, systemd_calls, alice_signs_in + "\nfiles: " + unit_file},
      {"USER unset", {systemctl, loginctl}, Act::Enable, systemd_calls, anybody_signs_in + "\nfiles: " + unit_file,
       [](StubMachine&) { unset("USER"); }},
      {"USER empty", {systemctl, loginctl}, Act::Enable, systemd_calls, anybody_signs_in + "\nfiles: " + unit_file,
       [](StubMachine&) { testing::set_env("USER", ""); }},
      {"USER not UTF-8", {systemctl, loginctl}, Act::Enable, systemd_calls,
       anybody_signs_in + "\nfiles: " + unit_file, [](StubMachine&) { testing::set_env("USER", "al\xffice"); }},
      // A failed enable takes its unit away again (the next test shows the rest of that).
      {"systemd refuses to enable",
       {{"systemctl", {{"--user enable --now tavrik.service", 1, "", "Failed to enable unit: Unit file is masked.\n"}}},
        loginctl},
       Act::Enable, with(systemd_calls, {"systemctl --user disable tavrik.service", "systemctl --user daemon-reload"}),
       "error: backend `startup` failed: systemd would not enable the unit: Failed to enable unit: Unit file is "
       "masked.\nfiles: "},
      {"systemctl unrunnable after its probe", {{"systemctl", {{"--version", 0, "", "", true}}}, loginctl},
       Act::Enable, {"systemctl --version"},
       "error: backend `startup` failed: systemctl could not be run: " + denied + "\nfiles: "},
      {"program not on disk", {systemctl, launchctl, id}, Act::EnableMissing, {},
       "error: invalid argument `program`: there is nothing at {root}/absent. Something that is not on disk cannot be "
       "started at sign-in.\nfiles: "},
      {"no HOME for the unit", {systemctl}, Act::Enable, {"systemctl --version"},
       "error: backend `startup` failed: this account has no HOME, so there is nowhere to put the entry\nfiles: ",
       [](StubMachine&) { unset("HOME"); }},
      {"no HOME for the agent", {launchctl, id}, Act::EnableOnMac, {},
       "error: backend `startup` failed: this account has no HOME, so there is nowhere to put the entry\nfiles: ",
       [](StubMachine&) { unset("HOME"); }},
      {"unit folder cannot be made", {systemctl}, Act::Enable, {"systemctl --version"},
       "error: backend `startup` failed: {root}/home-file/.config/systemd/user could not be created: Not a directory "
       "(os error 20)\nfiles: ",
       [](StubMachine& m) {
         // HOME becomes a plain file, so creating the unit's folder beneath it fails with "Not a
         // directory".
         touch(m.root() / "home-file");
         testing::set_env("HOME", (m.root() / "home-file").string());
       }},
      {"unit cannot be written", {systemctl}, Act::Enable, {"systemctl --version"},
       "error: backend `startup` failed: " + unit_path + " could not be written: Is a directory (os error 21)\nfiles: ",
       [](StubMachine& m) { std::filesystem::create_directories(m.home() / unit_file); }},

      // Start at sign-in: the launch agent road, on macOS only.
      {"launch agent bootstrapped", {launchctl, id}, Act::EnableOnMac,
       {"id -u", "launchctl bootstrap gui/1000 " + agent_path}, agent_installed + "\nfiles: " + agent_file},
      {"bootstrap refused, load tried",
       {{"launchctl", {{"bootstrap gui/1000 " + agent_path, 5, "", "Bootstrap failed: 5: Input/output error\n"},
                       {"load -w " + agent_path, 1}}},
        id},
       Act::EnableOnMac, {"id -u", "launchctl bootstrap gui/1000 " + agent_path, "launchctl load -w " + agent_path},
       agent_installed + "\nfiles: " + agent_file},
      {"launchctl unrunnable", {{"launchctl", {}, false}, id}, Act::EnableOnMac, {"id -u"},
       agent_installed + "\nfiles: " + agent_file},
      {"no systemctl and no launchctl", {}, Act::EnableOnMac, {}, agent_installed + "\nfiles: " + agent_file},
      {"no id: domain of user 501", {launchctl}, Act::EnableOnMac, {"launchctl bootstrap gui/501 " + agent_path},
       agent_installed + "\nfiles: " + agent_file},
      // Elsewhere a launch agent is a file nothing reads: without systemctl nothing is written or run.
      {"no systemctl off macOS", {launchctl, id}, Act::Enable, {}, nothing_starts_here},
      {"no systemctl off macOS, no HOME either", {}, Act::Enable, {}, nothing_starts_here,
       [](StubMachine&) { unset("HOME"); }},

      // The user id and the crontab.
      {"id trimmed", {{"id", {{"-u", 0, " 1000 \n"}}}}, Act::Uid, {"id -u"}, "1000"},
      {"id failing", {{"id", {{"-u", 1, "0\n", "id: cannot find name"}}}}, Act::Uid, {"id -u"}, "501"},
      {"id missing", {}, Act::Uid, {}, "501"},
      {"id saying nothing", {{"id", {{"-u", 0, " \n"}}}}, Act::Uid, {"id -u"}, ""},
      {"crontab lines", {{"crontab", {{"-l", 0, "a\r\nb\n\n  c  \n@reboot /opt/x Tavrik\n"}}}}, Act::Crontab,
       {"crontab -l"}, "[a][b][][  c  ][@reboot /opt/x Tavrik]"},
      {"crontab without final line feed", {{"crontab", {{"-l", 0, "x\ny"}}}}, Act::Crontab, {"crontab -l"}, "[x][y]"},
      {"no crontab", {{"crontab", {{"-l", 1, "", "no crontab for alice\n"}}}}, Act::Crontab, {"crontab -l"}, ""},
      {"crontab missing", {}, Act::Crontab, {}, ""},
      {"crontab lines as text", {{"crontab", {{"-l", 0, "# caf\xe9\r\nTavrik\n"}}}}, Act::Crontab, {"crontab -l"},
       "[# caf\xEF\xBF\xBD][Tavrik]"},
      {"crontab lines as bytes", {{"crontab", {{"-l", 0, "# caf\xe9\r\nTavrik\n"}}}}, Act::CrontabRaw,
       {"crontab -l"}, "[# caf\xe9][Tavrik]"},
      {"no crontab as bytes", {{"crontab", {{"-l", 1}}}}, Act::CrontabRaw, {"crontab -l"}, ""},
      {"crontab fed a table", {{"crontab", {}}}, Act::FeedCrontab, {"crontab -"}, "success true", {},
       "== crontab -\n# mine \xff\n@reboot /opt/tavrik host\n"},

      // Firewall status.
      {"ufw allows", {{"ufw", {{"status", 0, "Status: active\n\nTo     Action  From\n7707/tcp  ALLOW  Anywhere\n"}}}},
       Act::Status7707, {"ufw --version", "ufw status"}, "ufw | 1 | ufw allows port 7707. | -"},
      {"ufw has no rule", {{"ufw", {{"status", 0, "Status: active\n"}}}}, Act::Status7707,
       {"ufw --version", "ufw status"}, "ufw | 0 | ufw has no rule for port 7707. | -"},
      {"ufw without root", {{"ufw", {{"status", 1, "", not_root}}}}, Act::Status7707, {"ufw --version", "ufw status"},
       "ufw | 2 | ufw will not say without root. | sudo ufw allow 7707/tcp"},
      {"ufw finds 770 inside 7707", {{"ufw", {{"status", 0, "7707/tcp ALLOW Anywhere\n"}}}}, Act::Status770,
       {"ufw --version", "ufw status"}, "ufw | 1 | ufw allows port 770. | -"},
      {"firewalld does not find 770/tcp in 7707/tcp", {{"firewall-cmd", {{"--list-ports", 0, "7707/tcp 27817/udp\n"}}}},
       Act::Status770, {"firewall-cmd --version", "firewall-cmd --list-ports"},
       "firewalld | 0 | firewalld has no rule for port 770. | -"},
      {"firewalld failing but listing the port",
       {{"firewall-cmd", {{"--list-ports", 1, "7707/tcp\n", "FirewallD is not running\n"}}}}, Act::Status7707,
       {"firewall-cmd --version", "firewall-cmd --list-ports"}, "firewalld | 1 | firewalld allows port 7707. | -"},
      {"ufw status unrunnable, firewalld next",
       {ufw_gone_after_probe, {"firewall-cmd", {{"--list-ports", 0, "7707/tcp\n"}}}}, Act::Status7707,
       {"ufw --version", "firewall-cmd --version", "firewall-cmd --list-ports"},
       "firewalld | 1 | firewalld allows port 7707. | -"},
      {"both listings unrunnable", {ufw_gone_after_probe, {"firewall-cmd", {{"--version", 0, "", "", true}}}},
       Act::StatusOnMac, {"ufw --version", "firewall-cmd --version"}, mac_status},
      {"both listings unrunnable off macOS", {ufw_gone_after_probe, {"firewall-cmd", {{"--version", 0, "", "", true}}}},
       Act::Status7707, {"ufw --version", "firewall-cmd --version"}, no_tool_status},
      {"no firewall tool on macOS", {}, Act::StatusOnMac, {}, mac_status},
      {"no firewall tool off macOS", {}, Act::Status7707, {}, no_tool_status},

      // Opening the firewall.
      {"ufw opens both ports", {ufw}, Act::Allow, {"ufw --version", "ufw allow 7707/tcp", "ufw allow 27817/udp"},
       "ufw | 1 | ufw now allows TCP 7707 for sessions and UDP 27817 for finding machines. | -"},
      {"ufw refuses TCP, UDP untried", {{"ufw", {{"allow 7707/tcp", 1, "", not_root}}}}, Act::Allow,
       {"ufw --version", "ufw allow 7707/tcp"},
       "error: permission `change the firewall` denied: ufw refused: ERROR: You need to be root to run this script. "
       "Run: sudo ufw allow 7707/tcp"},
      {"ufw UDP refusal ignored", {{"ufw", {{"allow 27817/udp", 1, "", not_root}}}}, Act::Allow,
       {"ufw --version", "ufw allow 7707/tcp", "ufw allow 27817/udp"},
       "ufw | 1 | ufw now allows TCP 7707 for sessions and UDP 27817 for finding machines. | -"},
      {"ufw before firewalld", {ufw, firewalld}, Act::Allow,
       {"ufw --version", "ufw allow 7707/tcp", "ufw allow 27817/udp"},
       "ufw | 1 | ufw now allows TCP 7707 for sessions and UDP 27817 for finding machines. | -"},
      {"ufw unrunnable after its probe", {ufw_gone_after_probe, firewalld}, Act::Allow, {"ufw --version"},
       "error: backend `startup` failed: ufw could not be run: " + denied},
      {"firewalld opens both ports and reloads", {firewalld}, Act::Allow,
       {"firewall-cmd --version", "firewall-cmd --permanent --add-port=7707/tcp",
        "firewall-cmd --permanent --add-port=27817/udp", "firewall-cmd --reload"},
       "firewalld | 1 | firewalld now allows TCP 7707 and UDP 27817, and the change survives a restart. | -"},
      {"firewalld refuses", {{"firewall-cmd", {{"--permanent --add-port=7707/tcp", 11, "", polkit}}}}, Act::Allow,
       {"firewall-cmd --version", "firewall-cmd --permanent --add-port=7707/tcp"},
       "error: permission `change the firewall` denied: firewalld refused: Authorization failed.; Make sure polkit "
       "agent is running or run the application as superuser.. Run: sudo firewall-cmd --permanent "
       "--add-port=7707/tcp"},
      {"firewalld failed reload ignored", {{"firewall-cmd", {{"--reload", 1, "", "FirewallD is not running"}}}},
       Act::Allow,
       {"firewall-cmd --version", "firewall-cmd --permanent --add-port=7707/tcp",
        "firewall-cmd --permanent --add-port=27817/udp", "firewall-cmd --reload"},
       "firewalld | 1 | firewalld now allows TCP 7707 and UDP 27817, and the change survives a restart. | -"},
      {"application firewall admits the program", {}, Act::AllowAppTool,
       {"socketfilterfw --add {root}/tavrik", "socketfilterfw --unblockapp {root}/tavrik"},
       "the macOS application firewall | 1 | The firewall now lets Tavrik accept connections. | -",
       [app_tool](StubMachine& m) { m.add_at(m.root() / "libexec" / "socketfilterfw", app_tool); }},
      {"application firewall refuses", {}, Act::AllowAppTool, {"socketfilterfw --add {root}/tavrik"},
       "error: permission `change the firewall` denied: run: sudo {root}/libexec/socketfilterfw --add {root}/tavrik "
       "&& sudo {root}/libexec/socketfilterfw --unblockapp {root}/tavrik",
       [](StubMachine& m) {
         // The answer's arguments are filled here because EveryRoad fills only the stubs listed in
         // row.stubs, and prepare runs after that step.
         m.add_at(m.root() / "libexec" / "socketfilterfw",
                  {"socketfilterfw", {{m.fill("--add {root}/tavrik"), 255, "", "must be root\n"}}});
       }},
      {"application firewall tool absent, running program", {}, Act::AllowOnMac, {},
       "error: permission `change the firewall` denied: run: sudo /usr/libexec/ApplicationFirewall/socketfilterfw "
       "--add {self} && sudo /usr/libexec/ApplicationFirewall/socketfilterfw --unblockapp {self}"},
      {"application firewall tool absent, named program", {}, Act::AllowProgram, {},
       "error: permission `change the firewall` denied: run: sudo /usr/libexec/ApplicationFirewall/socketfilterfw "
       "--add {root}/tavrik && sudo /usr/libexec/ApplicationFirewall/socketfilterfw --unblockapp {root}/tavrik"},
      {"no firewall tool off macOS", {}, Act::Allow, {},
       "error: unsupported operation `change the firewall`: " + no_tool +
           ". Open TCP 7707 for sessions and UDP 27817 for finding machines by hand in whatever firewall this machine "
           "has."},

      // Removing the rules.
      {"ufw removes", {ufw}, Act::Remove, {"ufw --version", "ufw delete allow 7707/tcp", "ufw delete allow 27817/udp"},
       "ufw | 0 | The ufw rules for Tavrik have been removed. | -"},
      {"ufw refuses removal", {{"ufw", {{"delete allow 7707/tcp", 1, "", not_root}, {"delete allow 27817/udp", 1, "", not_root}}}},
       Act::Remove, {"ufw --version", "ufw delete allow 7707/tcp", "ufw delete allow 27817/udp"},
       "error: permission `change the firewall` denied: ufw refused: ERROR: You need to be root to run this script. "
       "Run: sudo ufw delete allow 7707/tcp && sudo ufw delete allow 27817/udp"},
      {"ufw refuses only the TCP removal", {{"ufw", {{"delete allow 7707/tcp", 1, "", not_root}}}}, Act::Remove,
       {"ufw --version", "ufw delete allow 7707/tcp", "ufw delete allow 27817/udp"},
       "error: permission `change the firewall` denied: ufw refused: ERROR: You need to be root to run this script. "
       "Run: sudo ufw delete allow 7707/tcp"},
      {"ufw refuses only the UDP removal", {{"ufw", {{"delete allow 27817/udp", 1, "", not_root}}}}, Act::Remove,
       {"ufw --version", "ufw delete allow 7707/tcp", "ufw delete allow 27817/udp"},
       "error: permission `change the firewall` denied: ufw refused: ERROR: You need to be root to run this script. "
       "Run: sudo ufw delete allow 27817/udp"},
      {"ufw had no such rule", {{"ufw", {{"delete allow 7707/tcp", 1, "Could not delete non-existent rule\n"}}}},
       Act::Remove, {"ufw --version", "ufw delete allow 7707/tcp", "ufw delete allow 27817/udp"},
       "ufw | 0 | The ufw rules for Tavrik have been removed. | -"},
      {"ufw removal unrunnable", {ufw_gone_after_probe}, Act::Remove, {"ufw --version"},
       "error: permission `change the firewall` denied: ufw refused: ufw could not be run: " + denied +
           ". Run: sudo ufw delete allow 7707/tcp && sudo ufw delete allow 27817/udp"},
      {"firewalld removes", {firewalld}, Act::Remove,
       {"firewall-cmd --version", "firewall-cmd --permanent --remove-port=7707/tcp",
        "firewall-cmd --permanent --remove-port=27817/udp", "firewall-cmd --reload"},
       "firewalld | 0 | The firewalld rules for Tavrik have been removed. | -"},
      {"firewalld refuses removal", {{"firewall-cmd", {{"--permanent --remove-port=7707/tcp", 11, "", polkit}}}},
       Act::Remove,
       {"firewall-cmd --version", "firewall-cmd --permanent --remove-port=7707/tcp",
        "firewall-cmd --permanent --remove-port=27817/udp", "firewall-cmd --reload"},
       "error: permission `change the firewall` denied: firewalld refused: Authorization failed.; Make sure polkit "
       "agent is running or run the application as superuser.. Run: sudo firewall-cmd --permanent "
       "--remove-port=7707/tcp"},
      {"firewalld refuses only the UDP removal",
       {{"firewall-cmd", {{"--permanent --remove-port=27817/udp", 11, "", polkit}}}}, Act::Remove,
       {"firewall-cmd --version", "firewall-cmd --permanent --remove-port=7707/tcp",
        "firewall-cmd --permanent --remove-port=27817/udp", "firewall-cmd --reload"},
       "error: permission `change the firewall` denied: firewalld refused: Authorization failed.; Make sure polkit "
       "agent is running or run the application as superuser.. Run: sudo firewall-cmd --permanent "
       "--remove-port=27817/udp"},
      {"firewalld had no such rule",
       {{"firewall-cmd", {{"--permanent --remove-port=7707/tcp", 1, "", "Warning: NOT_ENABLED: 7707:tcp\n"}}}},
       Act::Remove,
       {"firewall-cmd --version", "firewall-cmd --permanent --remove-port=7707/tcp",
        "firewall-cmd --permanent --remove-port=27817/udp", "firewall-cmd --reload"},
       "firewalld | 0 | The firewalld rules for Tavrik have been removed. | -"},
      {"nothing to remove from on macOS", {}, Act::RemoveOnMac, {}, mac_status},
      {"nothing to remove from off macOS", {}, Act::Remove, {},
       "error: unsupported operation `change the firewall`: " + no_tool +
           ", so there are no rules of its own to remove. Close TCP 7707 and UDP 27817 by hand wherever they were "
           "opened."},
  };
}

// For each row: a fresh machine with {root}/tavrik on disk, then the row's stubs with {root} and
// {home} filled into their arguments, then prepare, then the action. The result, the call log and
// the fed bytes are each compared against the row.
TEST(StartupAndFirewallTools, EveryRoad) {
  // The running test program's own path. It stands for {self` in the rows where no tool sits at
  // the system path and the hint names the running program.
  const std::string self = own_program_path().value().string();
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    // A new machine per row gives each row empty logs and the test environment. Its destructor
    // undoes whatever the row's prepare step changed in PATH, HOME or USER.
    StubMachine machine;
    touch(machine.root() / "tavrik");
    // stub is taken by value, so filling its answers does not change the row for a later run.
    for (Stub stub : row.stubs) {
      for (auto& answer : stub.answers) answer.arguments = machine.fill(answer.arguments);
      machine.add(stub);
    }
    if (row.prepare) row.prepare(machine);

    std::string result = act(row.act, machine);

    std::string expected = machine.fill(row.result);
    // fill knows only {root} and {home}, so {self} is substituted here, six characters at a time.
    for (std::size_t at = expected.find("{self}"); at != std::string::npos; at = expected.find("{self}")) {
      expected.replace(at, 6, self);
    }
    EXPECT_EQ(result, expected);
    std::vector<std::string> calls;
    // The expected calls are filled too, because some of them name paths under this machine's
    // root.
    for (const auto& call : row.calls) calls.push_back(machine.fill(call));
    EXPECT_EQ(machine.calls(), calls);
    EXPECT_EQ(machine.fed(), row.fed);
  }
}

// Where systemctl is present but no systemd runs (a container, a chroot), `enable --now` still
// links the unit into default.target.wants before it fails to reach systemd, as the real tool
// does. The failed enable is taken back: what was there before is there again, and nothing else.
TEST(StartupAndFirewallTools, AnEnableWithoutSystemdIsTakenBack) {
  // This stays shell text: the stub script expands $HOME, and there it is the test's HOME.
  const std::string wants = "$HOME/.config/systemd/user/default.target.wants";
  // The enable fails the way systemctl does without a running systemd, but first links the unit
  // into the wants folder, as the comment above describes. The disable answer removes the link and
  // the folder.
  const Answer enable{"--user enable --now tavrik.service", 1, "", "Failed to connect to bus: No medium found\n", false,
                      "mkdir -p \"" + wants + "\" && ln -sf ../tavrik.service \"" + wants + "/tavrik.service\""};
  // rmdir succeeds only on an empty folder, so a wants folder that still held other links would
  // remain.
  const Answer disable{"--user disable tavrik.service", 0, "", "", false,
                       "rm -f \"" + wants + "/tavrik.service\" && rmdir \"" + wants + "\""};
  const std::string link = ".config/systemd/user/default.target.wants/tavrik.service";
  const std::string not_running =
      "error: backend `startup` failed: systemd is not running here, so it cannot start Tavrik, and nothing was "
      "changed (systemctl: Failed to connect to bus: No medium found)";
  struct Row {
    std::string name;
    std::optional<std::string> unit;  // a unit there before, and whether it was enabled
    bool enabled;
    std::vector<std::string> calls;
  };
  // With a unit already there, is-enabled is asked before the reload. A unit that was enabled is
  // not disabled afterwards, so its link stays, and its list has no disable call.
  const Row rows[] = {
      {"nothing there before", std::nullopt, false,
       with(systemd_calls, {"systemctl --user disable tavrik.service", "systemctl --user daemon-reload"})},
      {"a unit that was not enabled", "[Unit]\nDescription=older\n", false,
       {"systemctl --version", "systemctl --user is-enabled tavrik.service", "systemctl --user daemon-reload",
        "systemctl --user enable --now tavrik.service", "systemctl --user disable tavrik.service",
        "systemctl --user daemon-reload"}},
      {"a unit that was enabled", "[Unit]\nDescription=older\n", true,
       {"systemctl --version", "systemctl --user is-enabled tavrik.service", "systemctl --user daemon-reload",
        "systemctl --user enable --now tavrik.service", "systemctl --user daemon-reload"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StubMachine machine;
    touch(machine.root() / "tavrik");
    // is-enabled exits 0 when the row's unit was enabled and 1 otherwise, which is how the code
    // under test tells the two cases apart.
    machine.add({"systemctl", {enable, disable, {"--user is-enabled tavrik.service", row.enabled ? 0 : 1}}});
    const auto unit = machine.home() / unit_file;
    if (row.unit) {
      // The wants folder is created for every existing unit, so the symlink below has a parent
      // folder.
      std::filesystem::create_directories(unit.parent_path() / "default.target.wants");
      std::ofstream(unit) << *row.unit;
      if (row.enabled) std::filesystem::create_symlink("../tavrik.service", machine.home() / link);
    }
    // Only the start of the result is compared, because the files list after it depends on the
    // row.
    EXPECT_TRUE(act(Act::Enable, machine).starts_with(not_running + "\nfiles: "));
    EXPECT_EQ(machine.calls(), row.calls);
    // After the taken-back enable, the link exists exactly when the unit was enabled before.
    EXPECT_EQ(std::filesystem::is_symlink(machine.home() / link), row.enabled);
    EXPECT_EQ(std::filesystem::exists(unit), row.unit.has_value());
    // With no unit before, nothing under .config may remain: the unit, its link and every folder
    // made along the way must be gone.
    EXPECT_EQ(std::filesystem::exists(machine.home() / ".config"), row.unit.has_value());  // no folder made for it
    if (row.unit) {
      std::ifstream in(unit);
      // An existing unit's text must come back byte for byte, not be replaced by the built one.
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *row.unit);
    }
  }
}

// This plan's third field is true, unlike the other plans here. The file on disk must equal
// systemd_unit_text for that same plan.
TEST(StartupAndFirewallTools, EntriesOnDiskAreTheBuiltTexts) {
  StubMachine machine;
  machine.add({"systemctl", {}});
  const StartupPlan plan{machine.root() / "tavrik", {"host"}, true};
  touch(plan.program);
  // Uses the overload without System. With systemctl present, it takes the systemd road.
  ASSERT_TRUE(enable_startup(plan));
  auto unit = systemd_unit_path().value();
  std::ifstream unit_in(unit);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(unit_in), {}), systemd_unit_text(plan));

  // With systemctl removed, the macOS call takes the launch agent road. launchctl and id are
  // absent too, which the rows above show still leaves the agent installed.
  std::filesystem::remove(machine.bin() / "systemctl");
  ASSERT_TRUE(enable_startup(plan, System::MacOs));
  std::ifstream agent_in(launch_agent_path().value());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(agent_in), {}), launch_agent_text(plan));
}

// Every argument list, including an empty one, gets the same refusal, word for word.
TEST(StartupAndFirewallTools, RelaunchElevatedAlwaysDeclines) {
  const std::vector<std::vector<std::string>> asks = {{}, {"firewall", "allow"}, {"firewall", "allow", "--data-dir", "d"}};
  for (const auto& arguments : asks) {
    auto result = privilege::relaunch_elevated(arguments);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "unsupported operation `ask for administrative rights`: start Tavrik from a terminal with `sudo` if a "
              "session needs rights this one does not have. On a normal Linux desktop it does not: the X11 test "
              "extension reaches every window of the session whatever Tavrik runs as.");
  }
}

}  // namespace
}  // namespace tavrik_pal::startup
