#include "state/files.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "state/lines.hpp"
#include "state_test_util.hpp"
#include "tavrik-session/data_folder.hpp"

namespace tavrik_session::state {
namespace {

using testing::mode_of;
using testing::names_in;
using testing::slurp;
using testing::spit;
using testing::TempDir;

TEST(Files, FoldersAreMadePrivateWithEveryMissingParent) {
  TempDir dir;
  ASSERT_TRUE(create_folders(dir / "a/b/c"));
  for (const char* made : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / made), 0700u) << made;
  EXPECT_TRUE(create_folders(dir / "a/b/c"));  // an existing folder is fine
  EXPECT_TRUE(create_folders(dir / "a/b/c/"));
  EXPECT_TRUE(create_folders(""));
}

TEST(Files, FolderFailuresCarryTheSystemReason) {
  TempDir dir;
  spit(dir / "file", "x");
  // Made with files in the way, as root ignores permissions.
  auto under_file = settings::Paths::ensure(dir / "file/sub");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().text(), display_path(dir / "file/sub") + " could not be created: Not a directory (os error 20)");
  auto is_file = settings::Paths::ensure(dir / "file");
  ASSERT_FALSE(is_file);
  EXPECT_EQ(is_file.error().text(), display_path(dir / "file") + " could not be created: File exists (os error 17)");
}

TEST(Files, BoundedReadsTellWhatTheyFound) {
  TempDir dir;
  spit(dir / "four", "abcd");
  spit(dir / "bad", "a\xFF");
  fs::create_directory(dir / "folder");
  struct Case {
    const char* name;
    std::uint64_t limit;
    bool utf8;
    Contents::State state;
    std::string error;
  } cases[] = {
      {"missing", 10, true, Contents::State::Absent, ""},
      {"four", 4, true, Contents::State::Read, ""},
      {"four", 3, true, Contents::State::TooLarge, ""},
      {"bad", 10, false, Contents::State::Read, ""},
      {"bad", 10, true, Contents::State::Unreadable, "stream did not contain valid UTF-8"},
      {"folder", 1 << 20, true, Contents::State::Unreadable, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto got = read_up_to(dir / c.name, c.limit, c.utf8);
    EXPECT_EQ(got.state, c.state) << c.name << " " << c.limit;
    EXPECT_EQ(got.error.text(), c.error) << c.name;
  }
  EXPECT_EQ(read_up_to(dir / "four", 4, true).bytes, "abcd");
}

TEST(Files, AFileClaimingNoSizeIsStillCutAtTheLimit) {
  auto got = read_up_to("/dev/zero", 1000, false);
  EXPECT_EQ(got.state, Contents::State::TooLarge);
}

TEST(Files, ReplacementIsPrivateWholeAndLeavesNothingBehind) {
  TempDir dir;
  fs::path file = dir / "settings.txt";
  spit(file, "old");
  ::chmod(file.c_str(), 0644);
  spit(dir / ".settings.txt.Zq81xA", "half a file from a run that crashed");

  ASSERT_TRUE(replace_file(file, "new content"));
  EXPECT_EQ(slurp(file), "new content");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".settings.txt.Zq81xA", "settings.txt"}));
}

TEST(Files, ReplacementFollowsALinkToTheRealFile) {
  TempDir dir;
  fs::create_directory(dir / "elsewhere");
  spit(dir / "elsewhere/real.txt", "old");
  fs::create_symlink("elsewhere/real.txt", dir / "link.txt");
  ASSERT_TRUE(replace_file(dir / "link.txt", "new"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(slurp(dir / "elsewhere/real.txt"), "new");
}

TEST(Files, FailedReplacementKeepsTheOldFolderAndNoTemporaryFile) {
  TempDir dir;
  fs::create_directory(dir / "target");
  spit(dir / "target/inside", "kept");
  auto r = replace_file(dir / "target", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Is a directory (os error 21)");
  EXPECT_EQ(slurp(dir / "target/inside"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST(Files, AKilledWriterLeavesOneWholeVersion) {
  TempDir dir;
  fs::path file = dir / "data";
  const std::string a(200000, 'a'), b(300000, 'b');
  ASSERT_TRUE(replace_file(file, a));
  for (int round = 0; round < 5; ++round) {
    pid_t child = testing::fork_child([&] {
      for (;;) {
        if (!replace_file(file, b) || !replace_file(file, a)) return false;
      }
    });
    ::usleep(20000 + 7000 * round);
    ::kill(child, SIGKILL);
    testing::wait_child(child);
    std::string now = slurp(file);
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
}

TEST(Files, SettingAsideNeverReplacesAnEarlierCopy) {
  TempDir dir;
  fs::path file = dir / "history.txt";
  spit(file, "first");
  auto one = set_aside(file);
  ASSERT_TRUE(one);
  spit(file, "second");
  auto two = set_aside(file);
  ASSERT_TRUE(two);
  EXPECT_NE(*one, *two);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(slurp(*one), "first");
  EXPECT_EQ(slurp(*two), "second");
  EXPECT_EQ(one->filename().native().rfind("history.txt.unreadable-", 0), 0u) << *one;
}

TEST(Lines, LinesEndAtLineFeedsAndLoseTheCarriageReturnBeforeOne) {
  std::vector<std::pair<std::size_t, std::string>> seen;
  for_each_line("a\r\nb\n\nc\r", [&](std::size_t n, std::string_view l) { seen.emplace_back(n, l); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::string>>{{1, "a"}, {2, "b"}, {3, ""}, {4, "c\r"}}));
}

TEST(Lines, SplitsAtMultiByteWhiteSpace) {
  auto first = split_at_first_space("key\xE3\x80\x80 value");  // U+3000 then a space
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "key");
  EXPECT_EQ(first->second, " value");
  auto last = split_at_last_space("a b\xC2\xA0off");  // U+00A0
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first, "a b");
  EXPECT_EQ(last->second, "off");
  EXPECT_FALSE(split_at_first_space("word"));
}

}  // namespace
}  // namespace tavrik_session::state
