// The texts of the start-up entries, and checks of the written entries with the real tools that
// read them, where this machine has those tools.

#include "tavrik-pal/startup.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace tavrik_pal::startup {
namespace {

// Each pair gives an argument and the exact text quote must return for it. Plain words, paths and
// non-ASCII bytes stay bare. A space, quote, tab, empty text or anything systemd would expand
// forces double quotes, with % and $ doubled and backslashes and line breaks escaped.
TEST(StartupTexts, QuoteHandsSystemdEachArgumentUnchanged) {
  const std::pair<std::string, std::string> cases[] = {
      {"host", "host"},
      {"/usr/local/bin/tavrik", "/usr/local/bin/tavrik"},
      {"--data-dir", "--data-dir"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"/home/ann/My Tavrik", "\"/home/ann/My Tavrik\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"it's", "\"it's\""},
      {"tab\there", "\"tab\there\""},
      // What systemd would otherwise expand: specifiers, variables, escapes; an empty argument
      // would vanish without its quotes, and a line break would end the line.
      {"", "\"\""},
      {"50%h", "\"50%%h\""},
      {"$HOME/x", "\"$$HOME/x\""},
      {"C:\\dir\\", "\"C:\\\\dir\\\\\""},
      {"two\nlines\r", "\"two\\nlines\\r\""},
  };
  // The argument is streamed into the failure message, so a failing pair names itself.
  for (const auto& [text, expected] : cases) EXPECT_EQ(quote(text), expected) << text;
}

// The second check shows that an already escaped entity is escaped again. xml_escape is therefore
// not idempotent and must be applied exactly once to each text.
TEST(StartupTexts, XmlEscapeReplacesTheFiveCharacters) {
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(xml_escape("/plain/path"), "/plain/path");
}

// The expected unit shows the program and the plain arguments bare, and only the argument
// containing a space quoted.
TEST(StartupTexts, SystemdUnit) {
  StartupPlan plan{"/usr/local/bin/tavrik", {"host", "--data-dir", "/home/ann/My Tavrik"}, false};
  EXPECT_EQ(systemd_unit_text(plan),
            "[Unit]\n"
            "Description=Tavrik\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/usr/local/bin/tavrik host --data-dir \"/home/ann/My Tavrik\"\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");

  // systemd takes the program as a literal path once specifiers and escapes are read, so a "$"
  // in it stays single; in an argument it is doubled.
  plan = {"/opt/50%/$x/tavrik", {"$x"}, false};
  // A program path holding % and $ is quoted as a whole. % is doubled in both the program and the
  // argument, but $ is doubled only in the argument.
  EXPECT_NE(systemd_unit_text(plan).find("\nExecStart=\"/opt/50%%/$x/tavrik\" \"$$x\"\n"), std::string::npos);
  plan = {"/opt/tavrik", {}, false};
  // With no arguments, ExecStart holds the program alone, with no trailing space.
  EXPECT_NE(systemd_unit_text(plan).find("\nExecStart=/opt/tavrik\n"), std::string::npos);
}

// The program path and each argument pass through xml_escape. Each becomes its own string element,
// in order, with the program first.
TEST(StartupTexts, LaunchAgent) {
  StartupPlan plan{"/Applications/R&D/tavrik", {"host", "--data-dir", "<a> \"b\" 'c'"}, false};
  EXPECT_EQ(launch_agent_text(plan),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.tavrik.tavrik</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Applications/R&amp;D/tavrik</string>\n"
            "\t\t<string>host</string>\n"
            "\t\t<string>--data-dir</string>\n"
            "\t\t<string>&lt;a&gt; &quot;b&quot; &apos;c&apos;</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>KeepAlive</key>\n"
            "\t<dict>\n"
            "\t\t<key>SuccessfulExit</key>\n"
            "\t\t<false/>\n"
            "\t</dict>\n"
            "</dict>\n"
            "</plist>\n");
}

// In these cases, a line counts as ours only when it ends with the exact, case-sensitive word
// Tavrik. A trailing space, lower case or a shorter suffix fails, and so does the empty line.
TEST(StartupTexts, CrontabLinesOfOurs) {
  const std::pair<std::string, bool> cases[] = {
      {"@reboot /usr/bin/tavrik host # Tavrik", true},
      {"Tavrik", true},
      {"@reboot x Tavrik ", false},
      {"@reboot x tavrik", false},
      {"avrik", false},
      {"", false},
  };
  for (const auto& [line, ours] : cases) EXPECT_EQ(is_our_crontab_line(line), ours) << line;
}

// Gives each test a fresh folder under the system temporary directory and removes it, with
// everything inside, afterwards.
class WrittenEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so after the call pattern holds the name of
    // the folder it created.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrik-entry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // A failed removal is ignored, so clean-up can never fail a test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path dir_;
};

// Arguments that systemd and XML would each mangle if written as they are.
const std::vector<std::string> awkward = {"host", "--data-dir", "/srv/50% $HOME \\ \"q\" 'a' <&>", ""};

// The awkward arguments, including an empty one, are written into a real unit and checked with
// systemd-analyze verify. The test is skipped rather than failed where that tool is absent.
TEST_F(WrittenEntry, SystemdAcceptsTheUnit) {
  // systemd refuses a unit whose program is not an executable file: use this test's own.
  StartupPlan plan{own_program_path().value(), awkward, false};
  auto unit = dir_ / "user" / "tavrik.service";
  ASSERT_TRUE(write_file(unit, systemd_unit_text(plan)));
  auto verified = run_raw("systemd-analyze", {"verify", unit.string()});
  // program_missing tells an absent tool apart from one that started; any other failure to run
  // must fail the test.
  if (!verified && verified.error().program_missing()) GTEST_SKIP() << "systemd-analyze is not on this machine";
  ASSERT_TRUE(verified) << verified.error().error.text();
  EXPECT_TRUE(verified->success) << verified->stderr;
}

// plistlib must read the agent back to exactly the arguments given, which shows the XML escaping
// round-trips, including the empty final argument.
TEST_F(WrittenEntry, PlistlibReadsTheLaunchAgent) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << python << " is not on this machine";
  StartupPlan plan{"/Applications/R&D/tavrik", awkward, false};
  auto agent = dir_ / "com.tavrik.tavrik.plist";
  ASSERT_TRUE(write_file(agent, launch_agent_text(plan)));
  // The script prints the parsed plist as JSON. Its key order follows the dictionary's insertion
  // order, which here is the order of the keys in the file.
  auto read = run_raw(python, {"-c",
                               "import json, plistlib, sys\n"
                               "with open(sys.argv[1], 'rb') as f:\n"
                               "    print(json.dumps(plistlib.load(f)))\n",
                               agent.string()});
  ASSERT_TRUE(read) << read.error().error.text();
  ASSERT_TRUE(read->success) << read->stderr;
  EXPECT_EQ(read->stdout,
            "{\"Label\": \"com.tavrik.tavrik\", \"ProgramArguments\": [\"/Applications/R&D/tavrik\", \"host\", "
            "\"--data-dir\", \"/srv/50% $HOME \\\\ \\\"q\\\" 'a' <&>\", \"\"], \"RunAtLoad\": true, \"KeepAlive\": "
            "{\"SuccessfulExit\": false}}\n");
}

// write_file must create the missing a/b folders and truncate the file: the shorter second text
// must not leave the tail of the first behind it.
TEST_F(WrittenEntry, WriteFileMakesTheFolderAndReplacesTheFile) {
  auto path = dir_ / "a" / "b" / "entry";
  ASSERT_TRUE(write_file(path, "first, and longer\n"));
  ASSERT_TRUE(write_file(path, "second\n"));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second\n");
  // A path without a folder part is written where we stand.
  auto here = std::filesystem::current_path();
  // This changes the working directory of the whole process. It is restored straight after, so
  // later tests resolve relative paths as before.
  std::filesystem::current_path(dir_);
  EXPECT_TRUE(write_file("bare", "x"));
  std::filesystem::current_path(here);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "bare"));
}

}  // namespace
}  // namespace tavrik_pal::startup
