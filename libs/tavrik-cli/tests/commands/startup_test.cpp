// `tavrik startup` against stub tools: what status reports for each kind of entry, what `on`
// installs and warns about, and what `off` runs, removes and feeds to `crontab -`.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "machine.hpp"
#include "tavrik-pal/startup.hpp"

namespace tavrik::testing {
namespace {

// Both paths are relative to the stub machine's home, and each expected text joins them to
// `m.home()`, which differs from one Machine to the next.
const std::string kUnit = ".config/systemd/user/tavrik.service";
const std::string kAgent = "Library/LaunchAgents/com.tavrik.tavrik.plist";

// Builds the exact status output for an entry that starts Tavrik: a heading, the sentence, a
// `mechanism` line padded to the same column as the other reports, then the hint for turning it
// off, with blank lines between.
std::string status_on(const std::string& sentence, const std::string& mechanism) {
  return "Tavrik and this machine's startup\n\n  " + sentence + "\n  mechanism      " + mechanism +
         "\n\n  Turn it off with:  tavrik startup off\n\n";
}
// The status text for the case where nothing starts Tavrik: the same heading and sentence, but it
// points at `startup on` and has no mechanism line.
std::string status_off(const std::string& sentence) {
  return "Tavrik and this machine's startup\n\n  " + sentence + "\n\n  Turn it on with:   tavrik startup on\n\n";
}

// Expectations are functions of the Machine rather than fixed strings, because the paths inside
// them are known only once a fresh Machine exists.
TEST(Startup, StatusReportsTheFirstEntryFound) {
  struct Row {
    std::string name;
    std::function<void(Machine&)> prepare;
    std::function<std::string(const Machine&)> expected;
  };
  // The rows capture this by reference; that works because each row is only called inside this
  // test.
  const std::string no_entry = status_off("Tavrik does not start by itself on this machine.");
  const Row rows[] = {
      {"nothing anywhere", [](Machine&) {}, [&](const Machine&) { return no_entry; }},
      {"enabled unit",
       [](Machine& m) {
         write_file(m.home() / kUnit, "[Unit]\n");
         // The stub answers `is-enabled` with "enabled" and a zero status, so the unit is reported
         // as starting Tavrik.
         m.tool("systemctl", {{.arguments = "--user is-enabled tavrik.service", .out = "enabled\n"}});
       },
       [](const Machine& m) {
         return status_on("Tavrik starts with this machine, through " + (m.home() / kUnit).string() + ".",
                          "a systemd user service");
       }},
      {"unit that systemctl says is disabled",
       [](Machine& m) {
         write_file(m.home() / kUnit, "[Unit]\n");
         // A status of 1 with "disabled" turns the same unit file into the "not enabled" sentence.
         m.tool("systemctl", {{.arguments = "--user is-enabled tavrik.service", .status = 1, .out = "disabled\n"}});
       },
       [](const Machine& m) {
         return status_off("There is a unit at " + (m.home() / kUnit).string() + " but it is not enabled.");
       }},
      {"unit without systemctl",
       [](Machine& m) { write_file(m.home() / kUnit, "[Unit]\n"); },
       [](const Machine& m) {
         // With no systemctl at all, a unit file on its own still counts as not enabled.
         return status_off("There is a unit at " + (m.home() / kUnit).string() + " but it is not enabled.");
       }},
      {"unit and agent: only the unit is reported",
       [](Machine& m) {
         write_file(m.home() / kUnit, "[Unit]\n");
         write_file(m.home() / kAgent, "<plist/>\n");
         // With a bare systemctl stub, the unit is reported as on, and the agent written beside it
         // goes unmentioned, because the unit is checked first.
         m.tool("systemctl");
       },
       [](const Machine& m) {
         return status_on("Tavrik starts with this machine, through " + (m.home() / kUnit).string() + ".",
                          "a systemd user service");
       }},
      // Only macOS reads a launch agent; these tests run elsewhere.
      {"launch agent, which nothing here reads",
       [](Machine& m) { write_file(m.home() / kAgent, "<plist/>\n"); },
       [](const Machine& m) {
         // The agent is named along with what removes it, but the status stays "off" because
         // nothing on this platform reads it.
         return status_off("There is a launch agent at " + (m.home() / kAgent).string() +
                           ", but only macOS reads one, so it starts nothing here. `tavrik startup off` removes it.");
       }},
      {"launch agent and a crontab line: the crontab line starts it",
       [](Machine& m) {
         write_file(m.home() / kAgent, "<plist/>\n");
         // A matching crontab line outranks an agent that nothing reads, so the cron mechanism is
         // what gets reported.
         m.tool("crontab", {{.arguments = "-l", .out = "@reboot run # Tavrik\n"}});
       },
       [](const Machine&) {
         return status_on("Tavrik starts at boot, from this account's crontab.", "a cron entry that runs at boot");
       }},
      {"crontab line ending in Tavrik",
       [](Machine& m) { m.tool("crontab", {{.arguments = "-l", .out = "0 * * * * backup\n@reboot run # Tavrik\n"}}); },
       [](const Machine&) {
         // The matching line need not be the first in the table: here a backup line comes before
         // it.
         return status_on("Tavrik starts at boot, from this account's crontab.", "a cron entry that runs at boot");
       }},
      {"crontab lines that only look like ours",
       [](Machine& m) { m.tool("crontab", {{.arguments = "-l", .out = "@reboot x # Tavrik \n@reboot y # tavrik\n"}}); },
       [&](const Machine&) { return no_entry; }},
      {"crontab -l failing",
       [](Machine& m) { m.tool("crontab", {{.arguments = "-l", .status = 1, .out = "@reboot Tavrik\n"}}); },
       [&](const Machine&) { return no_entry; }},
  };
  for (const auto& row : rows) {
    // Bare `startup` and `startup status` must print the same thing for every row.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"startup"}, {"startup", "status"}}) {
      // A new Machine for each run, so the stubs and files of one row or form never reach the
      // next.
      Machine m;
      row.prepare(m);
      Result ran = m.run(args);
      EXPECT_EQ(ran.status, 0) << row.name;
      EXPECT_EQ(ran.out, row.expected(m)) << row.name;
      EXPECT_EQ(ran.err, "") << row.name;
    }
  }
}

TEST(Startup, WordsItRefuses) {
  Machine m;
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // Action words are matched case-sensitively, so `ON` is refused. An empty word is quoted as
  // empty, and options are checked after a valid action.
  const Row rows[] = {
      {{"startup", "enable"}, "error: unknown action `enable`. Use: on, off, status\n"},
      {{"startup", "ON"}, "error: unknown action `ON`. Use: on, off, status\n"},
      {{"startup", ""}, "error: unknown action ``. Use: on, off, status\n"},
      {{"startup", "on", "--force"}, "error: unknown option `--force`\n"},
  };
  for (const auto& [args, err] : rows) {
    Result ran = m.run(args);
    EXPECT_EQ(ran.status, 1) << err;
    EXPECT_EQ(ran.err, err);
    EXPECT_EQ(ran.out, "");
  }
  // One Machine serves all four runs, so this checks that no refusal ran any tool at all.
  EXPECT_EQ(m.calls(), std::vector<std::string>{});
}

const std::string kNoPassword =
    "This machine has no permanent password, so a connection to it can only be let in by somebody sitting at it and "
    "saying yes. Starting Tavrik automatically will not make it reachable while nobody is there. Set a password and "
    "turn on unattended access first.";
const std::string kUnattendedOff =
    "Unattended access is off, so every connection waits for somebody at this machine to say yes. Nobody will be "
    "there. Turn on unattended access, or this will start Tavrik and still refuse every connection.";

// Sets a password by running `tavrik password`, with the password fed on standard input, against
// the same data folder that `startup on` is given.
void set_password(const Machine& m) {
  Result ran = m.run({"password", "--data-dir", "data"}, "long enough password\n");
  ASSERT_EQ(ran.status, 0) << ran.err;
}

void replace_in_settings(const Machine& m, const std::string& from, const std::string& to) {
  std::string text = read_file((m.data() / "settings.txt").string());
  // The text being replaced must already be in settings.txt, or the assertion stops the helper.
  // Only its first occurrence is replaced.
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  write_file(m.data() / "settings.txt", text.replace(at, from.size(), to));
}

// `on` installs the unit for `tavrik host` with the folder as typed, then warns when nobody could
// get in with nobody at the machine.
TEST(Startup, OnInstallsTheUnitAndWarnsWhenNobodyCouldGetIn) {
  struct Row {
    std::string name;
    std::function<void(const Machine&)> prepare;
    // Each non-empty warning is printed as a "BUT:" paragraph between the mechanism line and the
    // firewall hint.
    std::string warning;  // empty: none
  };
  const Row rows[] = {
      {"fresh data folder", [](const Machine&) {}, kNoPassword},
      {"password and unattended access", set_password, ""},
      {"password with unattended access off",
       [](const Machine& m) {
         set_password(m);
         replace_in_settings(m, "unattended yes", "unattended no");
       },
       kUnattendedOff},
      {"unattended on but no password",
       [](const Machine& m) { write_file(m.data() / "settings.txt", "unattended yes\n"); },
       kNoPassword},
      {"data folder that cannot be loaded",
       [](const Machine& m) { write_file(m.data() / "identity.key", "seed nothex\n"); },
       ""},
  };
  for (const auto& row : rows) {
    Machine m;
    // Both stubs give default answers. The expected calls show the order `on` follows: a version
    // check, a reload, then enabling with `--now`, then lingering for the account because of
    // `--all-users`.
    m.tool("systemctl");
    m.tool("loginctl");
    row.prepare(m);
    Result ran = m.run({"startup", "on", "--data-dir", "data", "--elevate", "--all-users"});
    EXPECT_EQ(ran.status, 0) << row.name << ": " << ran.err;
    std::string expected = "Tavrik will start with this machine\n\n"
                           "  Tavrik starts with this machine, whether or not anybody logs in. Unit: " +
                           (m.home() / kUnit).string() + "\n  mechanism      a systemd user service\n";
    if (!row.warning.empty()) expected += "\n  BUT: " + row.warning + "\n";
    expected += "\n  Let it through the firewall too:  tavrik firewall allow\n\n";
    EXPECT_EQ(ran.out, expected) << row.name;
    EXPECT_EQ(m.calls(), (std::vector<std::string>{"systemctl --version", "systemctl --user daemon-reload",
                                                   "systemctl --user enable --now tavrik.service",
                                                   "loginctl enable-linger alice"}))
        << row.name;
    // The unit runs `host` with the data folder exactly as typed, relative "data" included, not an
    // absolute path.
    EXPECT_EQ(read_file((m.home() / kUnit).string()),
              tavrik_pal::startup::systemd_unit_text({TAVRIK_PROGRAM, {"host", "--data-dir", "data"}}))
        << row.name;
  }
}

TEST(Startup, OnWithoutADataFolderStartsThePlainHost) {
  Machine m;
  m.tool("systemctl");
  Result ran = m.run({"startup", "on"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  // With no `--data-dir`, the unit's command is just `host`, with no folder option.
  EXPECT_EQ(read_file((m.home() / kUnit).string()), tavrik_pal::startup::systemd_unit_text({TAVRIK_PROGRAM, {"host"}}));
  // The warning looked at the standard folder, which loading created.
  EXPECT_TRUE(is_there(m.home() / "Library/Application Support/Tavrik/identity.key"));
  EXPECT_NE(ran.out.find("  BUT: " + kNoPassword + "\n"), std::string::npos);
}

// Without systemctl, off macOS, nothing would start Tavrik: `on` says so and writes nothing, and
// the status goes on saying that nothing is set up.
TEST(Startup, OnWithoutSystemdRefusesAndWritesNothing) {
  Machine m;
  // launchctl and id are both present, but on this platform they cannot start Tavrik, so the only
  // choice left would have been systemd.
  m.tool("launchctl");
  m.tool("id", {{.arguments = "-u", .out = "1000\n"}});
  Result ran = m.run({"startup", "on", "--data-dir", "data"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err,
            "error: backend `startup` failed: nothing here can start Tavrik at sign-in: there is no systemctl for a "
            "systemd user service, and launch agents work only on macOS\n");
  EXPECT_FALSE(is_there(m.home() / kAgent));
  EXPECT_FALSE(is_there(m.home() / kUnit));
  // The refusal comes before any tool is run, even `id -u`.
  EXPECT_EQ(m.calls(), std::vector<std::string>{});

  // Because nothing was written, the status afterwards reports the plain "does not start" text.
  Result status = m.run({"startup"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, status_off("Tavrik does not start by itself on this machine."));
}

// Where systemctl is there but systemd is not running (a container, a chroot), enabling links
// the unit and then fails to reach systemd, as the real tool does: `on` says so plainly and takes
// the link and the unit away again, so the status goes on telling the truth.
TEST(Startup, OnWhereSystemdIsNotRunning) {
  Machine m;
  const std::string wants = "$HOME/.config/systemd/user/default.target.wants";
  // The stubbed enable makes the same link a real systemctl leaves behind before it fails, and the
  // stubbed disable removes that link and its folder. The test can then see `on` undo both.
  m.tool("systemctl",
         {{.arguments = "--user enable --now tavrik.service",
           .status = 1,
           .err = "Created symlink " + (m.home() / ".config/systemd/user/default.target.wants/tavrik.service").string() +
                  ".\nFailed to connect to bus: No medium found\n",
           .then_run = "mkdir -p \"" + wants + "\" && ln -s ../tavrik.service \"" + wants + "/tavrik.service\""},
          {.arguments = "--user disable tavrik.service",
           .then_run = "rm \"" + wants + "/tavrik.service\" && rmdir \"" + wants + "\""},
          {.arguments = "--user is-enabled tavrik.service", .status = 1, .out = "disabled\n"}});
  Result ran = m.run({"startup", "on"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err,
            "error: backend `startup` failed: systemd is not running here, so it cannot start Tavrik, and nothing was "
            "changed (systemctl: Failed to connect to bus: No medium found)\n");
  EXPECT_EQ(ran.out, "");
  EXPECT_FALSE(is_there(m.home() / kUnit));
  // Everything under the home's `.config` must be gone, including folders created only to hold the
  // unit.
  EXPECT_FALSE(is_there(m.home() / ".config"));  // not even the folders made for the unit

  Result status = m.run({"startup"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, status_off("Tavrik does not start by itself on this machine."));
}

// `off` with every kind of entry: each tool in its order, the files gone, and a crontab written
// back byte for byte without our line (a Latin-1 comment included).
TEST(Startup, OffRemovesEveryKindOfEntry) {
  Machine m;
  write_file(m.home() / kUnit, "[Unit]\n");
  write_file(m.home() / kAgent, "<plist/>\n");
  // The table mixes a Latin-1 byte, blank lines, our line, a line with "# Tavrik " (trailing
  // space) that is not ours, and trailing blank lines.
  const std::string table = "# caf\xe9 au lait\n"
                            "\n"
                            "@reboot /opt/tavrik host # Tavrik\n"
                            "0 3 * * * backup # Tavrik \n"
                            "5 4 * * * other\n"
                            "\n\n";
  m.tool("systemctl");
  m.tool("id", {{.arguments = "-u", .out = "1000\n"}});
  // `bootout` fails with status 5 here. The expected calls then show `unload -w` on the agent
  // file, and `off` still succeeds.
  m.tool("launchctl", {{.arguments = "bootout gui/1000/com.tavrik.tavrik", .status = 5, .err = "No such process\n"}});
  m.tool("crontab", {{.arguments = "-l", .out = table}});

  Result ran = m.run({"startup", "off"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "Tavrik will not start with this machine\n\n"
            "  Removed the systemd unit and the launch agent and the crontab entry.\n\n");
  EXPECT_EQ(ran.err, "");
  // The order is systemd first, then the launch agent (asking `id -u` for the bootout target),
  // then reading the crontab and writing it back.
  EXPECT_EQ(m.calls(), (std::vector<std::string>{
                           "systemctl --user disable --now tavrik.service",
                           "systemctl --user daemon-reload",
                           "id -u",
                           "launchctl bootout gui/1000/com.tavrik.tavrik",
                           "launchctl unload -w " + (m.home() / kAgent).string(),
                           "crontab -l",
                           "crontab -",
                       }));
  // Only the "@reboot ... # Tavrik" line is dropped. The inner blank line and the look-alike line
  // stay, and the trailing blank lines collapse so the table ends in one newline.
  EXPECT_EQ(m.fed(), "== crontab -\n# caf\xe9 au lait\n\n0 3 * * * backup # Tavrik \n5 4 * * * other\n");
  EXPECT_FALSE(is_there(m.home() / kUnit));
  EXPECT_FALSE(is_there(m.home() / kAgent));
}

TEST(Startup, OffWithOneKindOfEntry) {
  struct Row {
    std::string name;
    std::function<void(Machine&)> prepare;
    std::string sentence;
    std::vector<std::string> calls;
    std::string fed;
  };
  const Row rows[] = {
      {"nothing installed", [](Machine& m) { m.tool("crontab", {{.arguments = "-l", .out = "5 4 * * * other\n"}}); },
       "Tavrik was not set to start by itself; nothing was changed.", {"crontab -l"}, ""},
      {"no tools at all", [](Machine&) {}, "Tavrik was not set to start by itself; nothing was changed.", {}, ""},
      {"agent unloaded by bootout",
       [](Machine& m) {
         write_file(m.home() / kAgent, "<plist/>\n");
         m.tool("launchctl");
       },
       "Removed the launch agent.", {"launchctl bootout gui/501/com.tavrik.tavrik"}, ""},
      {"a table whose only line is ours",
       [](Machine& m) { m.tool("crontab", {{.arguments = "-l", .out = "@reboot tavrik host # Tavrik\n"}}); },
       "Removed the crontab entry.", {"crontab -l", "crontab -"}, "== crontab -\n\n"},
  };
  for (const auto& row : rows) {
    Machine m;
    row.prepare(m);
    Result ran = m.run({"startup", "off"});
    EXPECT_EQ(ran.status, 0) << row.name << ": " << ran.err;
    EXPECT_EQ(ran.out, "Tavrik will not start with this machine\n\n  " + row.sentence + "\n\n") << row.name;
    EXPECT_EQ(m.calls(), row.calls) << row.name;
    EXPECT_EQ(m.fed(), row.fed) << row.name;
  }
}

TEST(Startup, OffFailures) {
  struct Row {
    std::string name;
    std::function<void(Machine&)> prepare;
    std::function<std::string(const Machine&)> detail;
  };
  const Row rows[] = {
      {"crontab refuses the table",
       [](Machine& m) {
         // The error text from `crontab -` loses its leading spaces and trailing space and
         // newline, but keeps its inner newline, inside "crontab refused it: ...".
         m.tool("crontab", {{.arguments = "-l", .out = "@reboot x # Tavrik\n"},
                            {.arguments = "-", .status = 1, .err = "  \"-\":1: bad minute\nerrors in crontab file \n"}});
       },
       [](const Machine&) { return std::string("crontab refused it: \"-\":1: bad minute\nerrors in crontab file"); }},
      {"crontab gone between listing and writing",
       [](Machine& m) {
         // The listing succeeds, after which the stub can no longer be run, so the write back
         // fails with a permission error.
         m.tool("crontab", {{.arguments = "-l", .out = "@reboot x # Tavrik\n", .then_unrunnable = true}});
       },
       [](const Machine&) {
         return std::string("this machine has no usable crontab: Permission denied (os error 13)");
       }},
      {"a unit that cannot be removed",
       [](Machine& m) {
         // Making the unit path a folder, by writing a file inside it, causes its removal to fail
         // with "Is a directory".
         write_file(m.home() / kUnit / "inside", "");
         m.tool("systemctl");
       },
       [](const Machine& m) {
         return (m.home() / kUnit).string() + " could not be removed: Is a directory (os error 21)";
       }},
  };
  for (const auto& row : rows) {
    Machine m;
    row.prepare(m);
    Result ran = m.run({"startup", "off"});
    EXPECT_EQ(ran.status, 1) << row.name;
    // Every failure of `off` is reported through the same "backend `startup` failed" prefix, with
    // status 1 and nothing on standard output.
    EXPECT_EQ(ran.err, "error: backend `startup` failed: " + row.detail(m) + "\n") << row.name;
    EXPECT_EQ(ran.out, "") << row.name;
  }
}

}  // namespace
}  // namespace tavrik::testing
