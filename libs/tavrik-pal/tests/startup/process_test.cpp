#include "tavrik-pal/startup/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "stub_tools.hpp"

namespace tavrik_pal::startup {
namespace {

const std::string probe = TAVRIK_CHILD_PROBE;

std::string run_text(const std::vector<std::string>& arguments) {
  auto ran = run(probe, arguments);
  return ran ? ran->stdout : "error: " + ran.error().text();
}

TEST(Process, ChildStartsCleanWhateverTheCallerHolds) {
  // A descriptor opened without close-on-exec, SIGPIPE ignored and a signal blocked: none of it
  // may reach the tool.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  int high = ::dup2(stray, 40);
  ASSERT_EQ(high, 40);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  std::string report = run_text({"report"});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(high);
  ::close(stray);
  EXPECT_EQ(report, "fds 0 1 2\nsigpipe default\nblocked none\nstdin devnull\n");
}

TEST(Process, OutcomesOfARun) {
  struct Case {
    std::vector<std::string> arguments;
    Ran expected;
  };
  const Case cases[] = {
      {{"exit", "0"}, {"", "", true, true}},
      {{"exit", "3"}, {"", "", true, false}},
      {{"kill"}, {"", "", true, false}},
      // Text is decoded with invalid bytes replaced.
      {{"bytes"}, {"\xEF\xBF\xBD\xEF\xBF\xBD ok\n", "bad \xEF\xBF\xBD(\n", true, true}},
  };
  for (const auto& c : cases) {
    auto ran = run(probe, c.arguments);
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(*ran, c.expected) << c.arguments[0];
  }
}

TEST(Process, RawRunKeepsEveryByte) {
  auto ran = run_raw(probe, {"bytes"});
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, (RawRan{"\xff\xfe ok\n", "bad \xc3(\n", true}));
}

TEST(Process, MissingAndUnrunnablePrograms) {
  testing::StubMachine machine;
  machine.add({"locked", {}, false});
  // PATH holds only the stub folder, so a bare name that is not there is missing.
  EXPECT_EQ(run("nothing-here", {"-x"}).value(), (Ran{"", "nothing-here is not on this machine", false, false}));
  EXPECT_EQ(run("/no/such/dir/tool", {}).value(), (Ran{"", "/no/such/dir/tool is not on this machine", false, false}));
  auto locked = run("locked", {"--version"});
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text(), "backend `startup` failed: locked could not be run: Permission denied (os error 13)");
  auto nul = run(std::string("a\0b", 3), {});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "backend `startup` failed: " + std::string("a\0b", 3) +
                                    " could not be run: a program or argument holds a NUL byte");
  EXPECT_TRUE(machine.calls().empty());

  auto raw = run_raw("nothing-here", {});
  ASSERT_FALSE(raw);
  EXPECT_TRUE(raw.error().program_missing());
}

TEST(Process, HaveAsksOnlyWhetherTheToolStarts) {
  testing::StubMachine machine;
  machine.add({"grumpy", {{"--version", 1, "", "no version for you"}}});
  machine.add({"locked", {}, false});
  EXPECT_TRUE(have("grumpy"));
  EXPECT_FALSE(have("locked"));
  EXPECT_FALSE(have("absent"));
  EXPECT_EQ(machine.calls(), std::vector<std::string>{"grumpy --version"});
  EXPECT_EQ(machine.fed(), "");
}

TEST(Process, BothOutputsAreReadTogether) {
  // Far more than a pipe holds on each side: reading one output to its end before the other
  // would leave the tool stuck writing stderr while we wait on stdout.
  constexpr std::size_t size = 1 << 20;
  auto ran = run_raw(probe, {"flood", std::to_string(size)});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->stdout, std::string(size, 'o'));
  EXPECT_EQ(ran->stderr, std::string(size, 'e'));
}

TEST(Process, FedBytesReachTheTool) {
  std::string table = "# kept \xff\xfe latin-1\n@reboot /opt/x Tavrik\n";
  auto echoed = run_raw(probe, {"echo"}, table);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->stdout, table);

  auto nothing = run_raw(probe, {"echo"}, std::string_view());
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->stdout, "");

  // The tool writes a lot before it reads anything; feeding it all first would stall both sides.
  constexpr std::size_t size = 1 << 20;
  auto busy = run_raw(probe, {"count-after", std::to_string(size)}, std::string(size, 'i'));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->stdout.size(), size);
  EXPECT_EQ(busy->stderr, std::to_string(size));
}

TEST(Process, ToolThatStopsReadingIsAFeedFailureNotASignal) {
  // The test process keeps SIGPIPE at its default: were the write to raise it, the test would die.
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  ASSERT_EQ(current.sa_handler, SIG_DFL);

  auto ran = run_raw(probe, {"exit", "0"}, std::string(1 << 20, 'x'));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().stage, RunFailure::Stage::Feed);
  EXPECT_EQ(ran.error().error.code, EPIPE);

  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Process, MessageSummarisesWhatTheToolSaid) {
  const std::pair<Ran, std::string> cases[] = {
      {{"a\n\n  b  ", " \t\n", true, false}, "a; b"},
      {{"ignored", "Failed to connect to bus\r\nNo medium found\r\n", true, false}, "Failed to connect to bus; No medium found"},
      {{"", "", true, false}, ""},
      {{"only out\n", "", true, true}, "only out"},
      {{"", "x is not on this machine", false, false}, "x is not on this machine"},
  };
  for (const auto& [ran, expected] : cases) EXPECT_EQ(ran.message(), expected) << ran.stdout << "|" << ran.stderr;
}

}  // namespace
}  // namespace tavrik_pal::startup
