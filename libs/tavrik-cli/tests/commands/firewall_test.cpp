// `tavrik firewall` against stub firewall tools: the report for each state, opening and removing
// the rules, asking for administrative rights, and the port taken from the settings.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "machine.hpp"

namespace tavrik::testing {
namespace {

// Builds the exact report printed for one state. For example, ("ufw", 7707, "yes", ...) gives "
// sessions       TCP 7707, finding machines: UDP 27817". The manual hint block appears only when
// hint_lines is non-empty, and the report always ends with a blank line.
std::string status_text(const std::string& name, int port, const std::string& allowed, const std::string& detail,
                        const std::string& hint_lines = "") {
  std::string text = "Tavrik and this machine's firewall\n\n  firewall       " + name +
                     "\n  sessions       TCP " + std::to_string(port) + ", finding machines: UDP 27817\n" +
                     "  allowed in     " + allowed + "\n  " + detail + "\n";
  if (!hint_lines.empty()) text += "\n  To do it by hand:\n" + hint_lines;
  return text + "\n";
}

// Each state must give the same report from the bare command and from `status` with --all-users.
// That shows status is the default action and that --all-users leaves the output unchanged.
TEST(Firewall, StatusForEachAnswer) {
  struct Row {
    std::string name;
    // Installs the stub tools on a fresh machine; an empty lambda installs none, so no firewall
    // tool is on PATH.
    std::function<void(Machine&)> prepare;
    std::string expected;
  };
  const Row rows[] = {
      {"ufw with the rule",
       [](Machine& m) { m.tool("ufw", {{.arguments = "status", .out = "Status: active\n7707/tcp ALLOW Anywhere\n"}}); },
       status_text("ufw", 7707, "yes", "ufw allows port 7707.")},
      {"ufw without it",
       [](Machine& m) { m.tool("ufw", {{.arguments = "status", .out = "Status: active\n22/tcp ALLOW Anywhere\n"}}); },
       status_text("ufw", 7707, "no", "ufw has no rule for port 7707.")},
      {"ufw that will not say",
       [](Machine& m) { m.tool("ufw", {{.arguments = "status", .status = 1, .err = "ERROR: You need to be root\n"}}); },
       status_text("ufw", 7707, "this machine will not say", "ufw will not say without root.",
                   "    sudo ufw allow 7707/tcp\n")},
      {"firewalld",
       [](Machine& m) { m.tool("firewall-cmd", {{.arguments = "--list-ports", .out = "7707/tcp 27817/udp\n"}}); },
       status_text("firewalld", 7707, "yes", "firewalld allows port 7707.")},
      // These tests run off macOS, where nothing answers for the application firewall.
      {"no firewall tool",
       [](Machine&) {},
       status_text("no ufw or firewalld", 7707, "this machine will not say",
                   "Tavrik found no firewall tool it can use here (ufw or firewalld), so it cannot tell whether its "
                   "ports are open. Open TCP 7707 for sessions and UDP 27817 for finding machines by hand in whatever "
                   "firewall this machine has.")},
  };
  for (const auto& row : rows) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"firewall", "--data-dir", "data"}, {"firewall", "status", "--data-dir", "data", "--all-users"}}) {
      // A new Machine for each run keeps scripts and calls.log from carrying over between runs.
      Machine m;
      row.prepare(m);
      Result ran = m.run(args);
      EXPECT_EQ(ran.status, 0) << row.name;
      EXPECT_EQ(ran.out, row.expected) << row.name;
      EXPECT_EQ(ran.err, "") << row.name;
    }
  }
}

// The session port is the settings' port everywhere; a folder that cannot be loaded gives 7707
// without a word about it.
TEST(Firewall, ThePortComesFromTheSettings) {
  {
    Machine m;
    // The port from the settings must appear in the report and in every command ufw is given.
    write_file(m.data() / "settings.txt", "port 8000\n");
    m.tool("ufw", {{.arguments = "status", .out = "8000/tcp ALLOW Anywhere\n"}});
    Result ran = m.run({"firewall", "--data-dir", "data"});
    EXPECT_EQ(ran.out, status_text("ufw", 8000, "yes", "ufw allows port 8000."));
    ran = m.run({"firewall", "allow", "--data-dir", "data"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    ran = m.run({"firewall", "remove", "--data-dir", "data"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    // Each command first runs `ufw --version`, which is how ufw is found. Status runs only `ufw
    // status`, while allow and remove each touch both ports: the settings' TCP port and UDP 27817,
    // which stays fixed.
    EXPECT_EQ(m.calls(), (std::vector<std::string>{"ufw --version", "ufw status", "ufw --version", "ufw allow 8000/tcp",
                                                   "ufw allow 27817/udp", "ufw --version", "ufw delete allow 8000/tcp",
                                                   "ufw delete allow 27817/udp"}));
  }
  {
    Machine m;
    // An identity key that cannot be parsed makes the folder fail to load. The command still exits
    // 0, uses 7707 instead of the 8000 from the settings, and writes nothing to stderr.
    write_file(m.data() / "identity.key", "seed nothex\n");
    write_file(m.data() / "settings.txt", "port 8000\n");
    m.tool("ufw", {{.arguments = "status", .out = "22/tcp ALLOW Anywhere\n"}});
    Result ran = m.run({"firewall", "--data-dir", "data"});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, status_text("ufw", 7707, "no", "ufw has no rule for port 7707."));
    EXPECT_EQ(ran.err, "");
  }
}

TEST(Firewall, AllowAndRemove) {
  Machine m;
  // A ufw stub with no answers exits 0 silently for every call, so both allow and remove succeed.
  m.tool("ufw");
  Result ran = m.run({"firewall", "allow", "--data-dir", "data"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out,
            "The firewall lets Tavrik in\n\n  firewall       ufw\n"
            "  ufw now allows TCP 7707 for sessions and UDP 27817 for finding machines.\n\n");

  ran = m.run({"firewall", "remove", "--data-dir", "data"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "The firewall rule for Tavrik\n\n  The ufw rules for Tavrik have been removed.\n\n");
}

// A removal the tool refuses is the command's failure, naming every rule left in place; one it
// carries out prints only its detail.
TEST(Firewall, ARefusedRemovalFailsAndNamesWhatIsLeft) {
  // The prefix is shared by every refusal; each row lists only the calls that fail, and all other
  // calls succeed.
  const std::string refused = "error: permission `change the firewall` denied: ufw refused: ERROR: You need to be root. Run: ";
  struct Row {
    std::vector<Answer> answers;
    int status;
    std::string out;
    std::string err;
  };
  // Refused rules are named in the order they were tried, joined with &&. The last row fails with
  // "non-existent rule" on stdout, and the command treats that as done and exits 0.
  const Row rows[] = {
      {{{.arguments = "delete allow 7707/tcp", .status = 1, .err = "ERROR: You need to be root\n"}},
       1, "", refused + "sudo ufw delete allow 7707/tcp\n"},
      {{{.arguments = "delete allow 7707/tcp", .status = 1, .err = "ERROR: You need to be root\n"},
        {.arguments = "delete allow 27817/udp", .status = 1, .err = "ERROR: You need to be root\n"}},
       1, "", refused + "sudo ufw delete allow 7707/tcp && sudo ufw delete allow 27817/udp\n"},
      {{{.arguments = "delete allow 27817/udp", .status = 1, .err = "ERROR: You need to be root\n"}},
       1, "", refused + "sudo ufw delete allow 27817/udp\n"},
      {{{.arguments = "delete allow 7707/tcp", .status = 1, .out = "Could not delete non-existent rule\n"}},
       0, "The firewall rule for Tavrik\n\n  The ufw rules for Tavrik have been removed.\n\n", ""},
  };
  for (const auto& row : rows) {
    Machine m;
    m.tool("ufw", row.answers);
    Result ran = m.run({"firewall", "remove", "--data-dir", "data"});
    EXPECT_EQ(ran.status, row.status) << row.err;
    EXPECT_EQ(ran.out, row.out) << row.err;
    EXPECT_EQ(ran.err, row.err);
  }
}

TEST(Firewall, RefusedAllowWithAndWithoutElevate) {
  const std::string refusal =
      "permission `change the firewall` denied: ufw refused: ERROR: You need to be root. Run: sudo ufw allow 7707/tcp";
  const std::string relaunch =
      "unsupported operation `ask for administrative rights`: start Tavrik from a terminal with `sudo` if a session "
      "needs rights this one does not have. On a normal Linux desktop it does not: the X11 test extension reaches "
      "every window of the session whatever Tavrik runs as.";
  // Both runs share one machine and the same stub refusal, so only --elevate differs between them.
  Machine m;
  m.tool("ufw", {{.arguments = "allow 7707/tcp", .status = 1, .err = "ERROR: You need to be root\n"}});

  Result plain = m.run({"firewall", "allow", "--data-dir", "data"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "error: " + refusal + "\n");

  // With --elevate, the refusal moves to stdout after "Asking for administrative rights: ", and
  // the error becomes the unsupported request for administrative rights.
  Result elevated = m.run({"firewall", "allow", "--elevate", "--data-dir", "data"});
  EXPECT_EQ(elevated.status, 1);
  EXPECT_EQ(elevated.out, "Asking for administrative rights: " + refusal + "\n");
  EXPECT_EQ(elevated.err, "error: " + relaunch + "\n");
}

// Without ufw or firewalld, off macOS, there is nothing to open or remove rules with: both fail,
// naming the ports to see to by hand, and neither runs anything.
TEST(Firewall, NoFirewallToolToChange) {
  const std::string no_tool =
      "error: unsupported operation `change the firewall`: Tavrik found no firewall tool it can use here (ufw or "
      "firewalld)";
  const std::pair<std::string, std::string> rows[] = {
      {"allow", no_tool + ". Open TCP 8000 for sessions and UDP 27817 for finding machines by hand in whatever "
                          "firewall this machine has.\n"},
      {"remove", no_tool + ", so there are no rules of its own to remove. Close TCP 8000 and UDP 27817 by hand "
                           "wherever they were opened.\n"},
  };
  for (const auto& [action, err] : rows) {
    Machine m;
    // Port 8000 shows that the manual instructions use the settings' port.
    write_file(m.data() / "settings.txt", "port 8000\n");
    Result ran = m.run({"firewall", action, "--data-dir", "data"});
    EXPECT_EQ(ran.status, 1) << action;
    EXPECT_EQ(ran.out, "") << action;
    EXPECT_EQ(ran.err, err);
    // No tool was run at all, not even a `--version` check.
    EXPECT_EQ(m.calls(), std::vector<std::string>{}) << action;
  }
}

TEST(Firewall, UnknownActionComesAfterTheFolderIsMade) {
  Machine m;
  Result ran = m.run({"firewall", "open", "--data-dir", "data"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "error: unknown action `open`. Use: allow, remove, status\n");
  EXPECT_EQ(ran.out, "");
  // The data folder and its identity are made before the action name is checked, yet no tool is
  // run.
  EXPECT_TRUE(is_there(m.data() / "identity.key"));
  EXPECT_EQ(m.calls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrik::testing
