// The program's front door: usage, unknown commands, every command's option errors and the
// exit statuses, as a user sees them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spawn.hpp"

namespace tavrik::testing {
namespace {

// CLI_GOLDEN_DIR is a string literal, so adjacent-literal joining builds the path; the file is
// read once, at static initialisation.
const std::string kUsage = read_file(CLI_GOLDEN_DIR "/usage.txt");

TEST(FrontDoor, UsageForEveryWayOfAskingForHelp) {
  // Every test in this file compares against this text, so its exact byte count catches a
  // truncated or edited golden file.
  ASSERT_EQ(kUsage.size(), 12596u);  // the golden file itself is intact
  // No arguments, `help`, `-h` and `--help` all print the usage, and words after them are ignored:
  // `help list` gives the same usage, not help for list.
  const std::vector<std::vector<std::string>> asks = {{}, {"help"}, {"-h"}, {"--help", "extra", "words"}, {"help", "list"}};
  for (const auto& args : asks) {
    Result ran = run_tavrik(args);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, kUsage);
    EXPECT_EQ(ran.err, "");
  }
}

// Commands are matched exactly. Changed case, a suffix, dashed forms and the empty word are all
// unknown. Each gets status 2, the message followed by a blank line on standard error, and the
// full usage on standard output.
TEST(FrontDoor, UnknownCommandsAreCaseSensitive) {
  for (std::string word : {"HELP", "List", "probe2", "--list", "-help", ""}) {
    Result ran = run_tavrik({word, "list"});
    EXPECT_EQ(ran.status, 2) << word;
    EXPECT_EQ(ran.err, "unknown command `" + word + "`\n\n");
    EXPECT_EQ(ran.out, kUsage);
  }
}

// One message, shared by host and connect, ends the command as soon as `--insecure` is read.
constexpr const char* kInsecure =
    "error: `--insecure` is gone: every session is encrypted and there is no longer a way to ask for one that is not.\n";

// Pairs the arguments of one run with the exact text expected on standard error.
struct Refusal {
  std::vector<std::string> args;
  std::string err;
};

// The first bad word ends the command with its message, before anything is read or written.
TEST(FrontDoor, OptionErrorsOfEveryCommand) {
  // Options are read in order, and the first bad one decides the message. Inside host, bare words,
  // `-h` and the `--bind=value` form are all unknown options. 4294967296 (2^32) is out of range,
  // while `-1` is not a number at all. Connect's `--list` reports itself as `--ls`, and probe
  // words its errors differently from host and connect.
  const Refusal cases[] = {
      // host: no bare words, numbers through one rule, every value option's missing value
      {{"host", "7707"}, "error: unknown option `7707` for `host`\n"},
      {{"host", "-h"}, "error: unknown option `-h` for `host`\n"},
      {{"host", "--bind=0.0.0.0"}, "error: unknown option `--bind=0.0.0.0` for `host`\n"},
      {{"host", "--fps"}, "error: --fps needs a number\n"},
      {{"host", "--fps", "4294967296"}, "error: --fps: `4294967296` is out of range: a frame rate is a number from 1 to 1000\n"},
      {{"host", "--fps", "fast"}, "error: --fps: `fast` is not a number: a frame rate is a number from 1 to 1000\n"},
      {{"host", "--sessions", "-1"}, "error: --sessions: `-1` is not a number\n"},
      {{"host", "--sessions"}, "error: --sessions needs a number\n"},
      {{"host", "--insecure", "--yes"}, kInsecure},
      {{"host", "--yes", "--insecure", "--bogus"}, kInsecure},
      {{"host", "--bind"}, "error: --bind needs an address or port\n"},
      {{"host", "--display"}, "error: --display needs an id\n"},
      {{"host", "--relay"}, "error: --relay needs an address\n"},
      {{"host", "--send"}, "error: --send needs a file on this machine\n"},
      {{"host", "--password"}, "error: --password needs a password\n"},
      {{"host", "--data-dir"}, "error: --data-dir needs a path\n"},
      {{"host", "--record"}, "error: --record needs a path\n"},
      {{"host", "--downloads"}, "error: --downloads needs a folder\n"},
      // connect: one address, "--" words are options
      {{"connect", "a", "b"}, "error: connect takes one address\n"},
      {{"connect", "--x"}, "error: unknown option `--x` for `connect`\n"},
      {{"connect", "m", "--seconds", "-1"}, "error: --seconds: `-1` is not a number\n"},
      {{"connect", "m", "--insecure", "--x"}, kInsecure},
      {{"connect", "--relay"}, "error: --relay needs an address\n"},
      {{"connect", "--send"}, "error: --send needs a file on this machine\n"},
      {{"connect", "--password"}, "error: --password needs a password\n"},
      {{"connect", "--data-dir"}, "error: --data-dir needs a path\n"},
      {{"connect", "--record"}, "error: --record needs a path\n"},
      {{"connect", "--downloads"}, "error: --downloads needs a folder\n"},
      {{"connect", "--save"}, "error: --save needs a path\n"},
      {{"connect", "--type"}, "error: --type needs some text\n"},
      {{"connect", "--expect"}, "error: --expect needs a fingerprint, as `tavrik host` prints it\n"},
      {{"connect", "--say"}, "error: --say needs something to say\n"},
      {{"connect", "--ls"}, "error: --ls needs a folder on the other machine, or \"\" for its drives\n"},
      {{"connect", "--list"}, "error: --ls needs a folder on the other machine, or \"\" for its drives\n"},
      {{"connect", "--send-to"}, "error: --send-to needs a folder on the other machine\n"},
      {{"connect", "--get"}, "error: --get needs a file on the other machine\n"},
      {{"connect", "--tunnel"}, "error: --tunnel needs local-port:host:remote-port\n"},
      {{"connect", "--seconds"}, "error: --seconds needs a number\n"},
      // probe
      {{"probe", "--fps", "0"}, "error: fps must be a number from 1 to 1000\n"},
      {{"probe", "--fps", "x"}, "error: fps must be a number from 1 to 1000\n"},
      {{"probe", "--seconds", "x"}, "error: seconds must be a number\n"},
      {{"probe", "--seconds"}, "error: --seconds needs a value\n"},
      {{"probe", "5"}, "error: unknown option `5`\n"},
      {{"probe", "--fps", "0", "--nope"}, "error: unknown option `--nope`\n"},
      // history
      {{"history", "stray"}, "error: unknown option `stray`\n"},
      {{"history", "--clear", "--bogus"}, "error: unknown option `--bogus`\n"},
      {{"history", "--data-dir"}, "error: --data-dir needs a path\n"},
      // play
      {{"play"}, "error: which recording? tavrik play <file.tvrec>\n"},
      {{"play", "--save"}, "error: --save needs a path\n"},
      {{"play", "a.tvrec", "--at"}, "error: --at needs a number of seconds, 0 or more\n"},
      {{"play", "a.tvrec", "--at", "soon"}, "error: --at needs a number of seconds, 0 or more\n"},
      {{"play", "a.tvrec", "b.tvrec"}, "error: unexpected `b.tvrec`\n"},
      {{"play", "--fast"}, "error: unknown option `--fast`\n"},
      // saved
      {{"saved", "--all"}, "error: unknown option `--all`\n"},
      {{"saved", "forget", "1234", "more"}, "error: unexpected `more`\n"},
      {{"saved", "--data-dir"}, "error: --data-dir needs a path\n"},
      // password, startup, firewall
      {{"password", "-x"}, "error: unknown option `-x`\n"},
      {{"startup", "on", "off"}, "error: unexpected `off`\n"},
      {{"firewall", "--data-dir"}, "error: --data-dir needs a path\n"},
  };
  // An option error gives status 1, one message and nothing on standard output, unlike an unknown
  // command, which gives status 2 and prints the usage.
  for (const auto& [args, err] : cases) {
    Result ran = run_tavrik(args);
    EXPECT_EQ(ran.status, 1) << args.front() << " " << err;
    EXPECT_EQ(ran.err, err);
    EXPECT_EQ(ran.out, "");
  }
}

// Commands whose words are accepted reach their handler. (Those of `host` are in the host's own
// tests: a host may only start inside a network of its own.)
TEST(FrontDoor, CommandsReachTheirHandlers) {
  // These words pass the option parsing and fail inside the handler. Connect fails without an
  // address, on an --expect value that is not a 64-character hexadecimal fingerprint, or on a
  // four-part tunnel. Play takes "-" as a file name, accepts `--at +1.5`, and then cannot read the
  // missing recording.
  const Refusal cases[] = {
      // Each refused before anything is dialled (a test here runs in the machine's own network).
      {{"connect"}, "error: connect needs an address, such as `tavrik connect 192.168.1.5:7707`\n"},
      {{"connect", "-x", "--expect", "zz"},
       "error: `zz` is neither a fingerprint nor an identifier. A fingerprint is 64 characters of hexadecimal, "
       "with or without spaces.\n"},
      {{"connect", "m", "--list", "C:\\", "--seconds", "0", "--tunnel", "1:2:3:4"},
       "error: \"1:2:3:4\" is not a port to forward. Write it as local-port:host:remote-port, such as "
       "13389:127.0.0.1:3389, or local-port:remote-port for the other machine's own loopback.\n"},
      // A word of one character is a path.
      {{"play", "-"}, "error: - could not be read: No such file or directory (os error 2)\n"},
      {{"play", "--at", "+1.5", "no such.tvrec", "--save", "f.bmp"},
       "error: no such.tvrec could not be read: No such file or directory (os error 2)\n"},
  };
  for (const auto& [args, err] : cases) {
    Result ran = run_tavrik(args);
    // A handler's refusal has the same status and the same empty standard output as an option
    // error.
    EXPECT_EQ(ran.status, 1) << args.front();
    EXPECT_EQ(ran.err, err);
    EXPECT_EQ(ran.out, "");
  }
}

// A reader that went away ends the program quietly with status 0, whatever it was doing.
TEST(FrontDoor, ClosedStandardOutputEndsQuietlyWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // With standard output closed, even the unknown command `Help` ends with status 0, not 2,
  // because the usage after its message cannot be written. Its message on standard error still
  // arrives.
  const Case cases[] = {
      {{"help"}, ""},
      {{"list"}, ""},
      {{"input"}, ""},
      {{"probe", "--seconds", "1"}, ""},
      {{"Help"}, "unknown command `Help`\n\n"},  // the usage after an unknown command cannot be written
  };
  for (const auto& [args, err] : cases) {
    // The child's standard output has no reader from the start. Spawning resets SIGPIPE to its
    // default in the child, so no signal here means the failed write did not kill the program.
    Result ran = run_tavrik(Launch{.args = args, .closed_stdout = true});
    EXPECT_EQ(ran.signal, std::nullopt) << args.front();
    EXPECT_EQ(ran.status, 0) << args.front();
    EXPECT_EQ(ran.err, err) << args.front();
  }
}

// head exits after one line and closes the pipe while list may still be writing. PIPESTATUS[0] is
// tavrik's own status, not head's. The program path is single-quoted so that a path with spaces
// survives the shell.
TEST(FrontDoor, HeadClosingThePipe) {
  const std::string script = std::string("'") + TAVRIK_PROGRAM + "' list | head -1; echo \"status ${PIPESTATUS[0]}\"";
  Result ran = run("/bin/bash", Launch{.args = {"-c", script}});
  EXPECT_EQ(ran.out, "BACKENDS (best first)\nstatus 0\n");
  EXPECT_EQ(ran.err, "");
}

}  // namespace
}  // namespace tavrik::testing
