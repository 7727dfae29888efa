#include "state/files.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "state/lines.hpp"
#include "state_test_util.hpp"
#include "tavrik-session/data_folder.hpp"
#include "tavrik-session/history.hpp"
#include "tavrik-session/identity.hpp"
#include "tavrik-session/secrets.hpp"
#include "tavrik-session/settings.hpp"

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
      {"missing", 10, true, Contents::State::Absent, "No such file or directory (os error 2)"},
      {"four/inside", 10, true, Contents::State::Absent, "Not a directory (os error 20)"},
      {"four", 4, true, Contents::State::Read, ""},
      {"four", 3, true, Contents::State::TooLarge, ""},
      {"bad", 10, false, Contents::State::Read, ""},
      {"bad", 10, true, Contents::State::Unreadable, "it is not UTF-8 text"},
      {"folder", 1 << 20, true, Contents::State::Unreadable, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto got = read_up_to(dir / c.name, c.limit, c.utf8);
    EXPECT_EQ(got.state, c.state) << c.name << " " << c.limit;
    EXPECT_EQ(got.error.text(), c.error) << c.name;
    EXPECT_EQ(got.unreachable(), std::string_view(c.name) == "four/inside") << c.name;
  }
  EXPECT_EQ(read_up_to(dir / "four", 4, true).bytes, "abcd");
}

// A writer that waited for the lock while the lock file was removed (a clear does that, holding
// the lock) ends up holding the lock on the file that has the name now, so it takes turns with
// whoever comes after it.
TEST(Files, ALockWaitedForOnARemovedFileMovesToTheNewOne) {
  TempDir dir;
  const fs::path data = dir / "history.txt";
  const fs::path lock = dir / ".history.txt.lock";
  auto held = lock_beside(data);
  ASSERT_TRUE(held);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = testing::fork_child([&] {
    // The copy of our descriptor the child was born with is not its own open of the file.
    held->reset();
    ::close(ready[0]);
    if (::write(ready[1], "x", 1) != 1) return false;
    auto mine = lock_beside(data);
    struct stat got {}, named {};
    return mine && ::fstat(mine->get(), &got) == 0 && ::lstat(lock.c_str(), &named) == 0 &&
           got.st_dev == named.st_dev && got.st_ino == named.st_ino;
  });
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // The child waits for the lock once it has the old file open.
  const fs::path open_files = fs::path("/proc") / std::to_string(child) / "fd";
  const auto has_it_open = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(open_files, ec)) {
      if (fs::read_symlink(entry.path(), ec) == lock) return true;
    }
    return false;
  };
  for (int tries = 0; !has_it_open() && tries < 10000; ++tries) ::usleep(1000);
  ASSERT_TRUE(has_it_open());

  remove_lock_beside(data);
  held->reset();
  EXPECT_EQ(testing::wait_child(child), 0);
}

TEST(Files, AFileClaimingNoSizeIsStillCutAtTheLimit) {
  auto got = read_up_to("/dev/zero", 1000, false);
  EXPECT_EQ(got.state, Contents::State::TooLarge);
}

// What a run that crashed left under a temporary's name goes with the next write; names that only
// look alike stay.
TEST(Files, ReplacementIsPrivateWholeAndLeavesNothingBehind) {
  TempDir dir;
  fs::path file = dir / "settings.txt";
  spit(file, "old");
  ::chmod(file.c_str(), 0644);
  spit(dir / ".settings.txt.Zq81xA", "half a file from a run that crashed");
  const std::vector<std::string> kept = {".history.txt.Zq81xA", ".settings.txt.Zq81x", ".settings.txt.Zq81x-",
                                         ".settings.txt.lock", "settings.txt.Zq81xA"};
  for (const auto& name : kept) spit(dir / name, "not ours to remove");

  ASSERT_TRUE(replace_file(file, "new content"));
  EXPECT_EQ(slurp(file), "new content");
  EXPECT_EQ(mode_of(file), 0600u);
  std::vector<std::string> expected = kept;
  expected.push_back("settings.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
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

// Links that end at no file (a loop, a link to itself, a chain longer than the system follows)
// leave every writer of a data-folder file nothing to write or remove: each fails with the
// system's reason, and every link stays as it was, inside the data folder and out, with no lock
// file or temporary left among them.
TEST(Files, EveryWriterRefusesLinksThatEndNowhere) {
  const struct {
    std::string name;
    std::function<void(const fs::path& dir, const fs::path& file)> make;
  } setups[] = {
      {"a link into a loop of two elsewhere",
       [](const fs::path& dir, const fs::path& file) {
         fs::create_symlink("../elsewhere/l1", file);
         fs::create_symlink("l2", dir / "elsewhere/l1");
         fs::create_symlink("l1", dir / "elsewhere/l2");
       }},
      {"a link to itself", [](const fs::path&, const fs::path& file) { fs::create_symlink(file.filename(), file); }},
      {"a chain of more links than the system follows",
       [](const fs::path& dir, const fs::path& file) {
         spit(dir / "elsewhere/real", "kept");
         fs::create_symlink("../elsewhere/c1", file);
         for (int i = 1; i < 40; ++i) {
           fs::create_symlink(fmt::format("c{}", i + 1), dir / fmt::format("elsewhere/c{}", i));
         }
         fs::create_symlink("real", dir / "elsewhere/c40");
       }},
  };
  const auto me = tavrik_crypto::identity::Identity::from_seed(tavrik_crypto::identity::Key{});
  secrets::Secrets one_saved;
  one_saved.remember(me.device_id, {"pw", std::nullopt, std::nullopt});
  const auto text_of = [](const auto& result) { return result ? std::string("done") : result.error().text(); };
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  const struct {
    std::string name;
    std::string file;
    std::string failure;  // what comes before the system's reason, after the file's name
    std::function<std::string(const fs::path& file)> write;
  } writers[] = {
      {"a replacement", "settings.txt", "", [&](const fs::path& f) { return text_of(replace_file(f, "new")); }},
      {"a temporary put in place", "picture.bmp", "",
       [&](const fs::path& f) {
         auto temp = create_temp_beside(f);
         return temp ? text_of(put_in_place(*temp, f)) : temp.error().text();
       }},
      {"a history append", "history.txt", " could not be written: ",
       [&](const fs::path& f) { return text_of(history::append(f, history::Entry{})); }},
      {"a history clear", "history.txt", " could not be removed: ",
       [&](const fs::path& f) { return text_of(history::clear(f)); }},
      {"a passwords save", "secrets.dat", " could not be written: ",
       [&](const fs::path& f) { return text_of(secrets::Secrets::save(f, one_saved, me, "f")); }},
      {"forgetting every password", "secrets.dat", " could not be removed: ",
       [&](const fs::path& f) { return text_of(secrets::Secrets::save(f, secrets::Secrets{}, me, "f")); }},
      {"a settings save", "settings.txt", " could not be written: ",
       [&](const fs::path& f) { return text_of(settings::Settings::save(settings::Settings{}, f)); }},
  };
  for (const auto& setup : setups) {
    for (const auto& writer : writers) {
      SCOPED_TRACE(setup.name + ", " + writer.name);
      TempDir dir;
      fs::create_directory(dir / "data");
      fs::create_directory(dir / "elsewhere");
      const fs::path file = dir / "data" / writer.file;
      setup.make(dir.path(), file);
      struct stat st {};
      ASSERT_NE(::stat(file.c_str(), &st), 0);
      ASSERT_EQ(errno, ELOOP);
      const auto before = testing::tree_of(dir.path());

      EXPECT_EQ(writer.write(file), (writer.failure.empty() ? "" : display_path(file) + writer.failure) + loop);
      EXPECT_EQ(testing::tree_of(dir.path()), before);
    }
  }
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

// Writers killed at any moment (most often while their temporary is being flushed) leave no copy
// of what they were writing once the next write has run: not the history, not the settings with
// their password verifier, not the identity's seed. Both with nameless and with named temporaries.
TEST(Files, KilledWritersLeaveNoTemporaryBehind) {
  struct Writer {
    const char* name;
    std::function<bool(const fs::path& folder)> write;
    std::vector<std::string> left;  // the folder afterwards
  };
  const std::string settings_text(100000, 's');
  const history::Entry session{1700000000, history::Way::In, "1234 5678 9012", "desk", "192.0.2.7:7707", "L0", 5,
                               {0x01}, history::Ending::Ended, ""};
  const Writer writers[] = {
      {"settings", [&](const fs::path& f) { return replace_file(f / "settings.txt", settings_text).has_value(); },
       {"settings.txt"}},
      {"history", [&](const fs::path& f) { return history::append(f / "history.txt", session).has_value(); },
       {".history.txt.lock", "history.txt"}},
      {"identity",
       [](const fs::path& f) {
         ::unlink((f / "identity.key").c_str());
         return identity::load_or_create(f / "identity.key").has_value();
       },
       {"identity.key"}},
  };
  for (bool nameless : {true, false}) {
    allow_anonymous_temporaries(nameless);
    for (const auto& writer : writers) {
      TempDir dir;
      for (int round = 0; round < 6; ++round) {
        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        pid_t child = testing::fork_child([&] {
          ::close(done[0]);
          for (char c = 1;; ++c) {
            if (!writer.write(dir.path()) || ::write(done[1], &c, 1) != 1) return false;
          }
        });
        ::close(done[1]);
        // Killed right after its first, second or third write: in the middle of the next one.
        char c;
        for (int i = 0; i <= round % 3; ++i) ASSERT_EQ(::read(done[0], &c, 1), 1) << writer.name;
        ::kill(child, SIGKILL);
        testing::wait_child(child);
        ::close(done[0]);
      }
      ASSERT_TRUE(writer.write(dir.path())) << writer.name;
      EXPECT_EQ(names_in(dir.path()), writer.left) << writer.name << (nameless ? ", nameless" : ", named");
    }
  }
  allow_anonymous_temporaries(true);
}

// A temporary whose writer is alive (it holds the lock) is not taken for a dead one.
TEST(Files, ALiveWritersTemporaryIsLeftAlone) {
  TempDir dir;
  fs::path file = dir / "settings.txt";
  allow_anonymous_temporaries(false);
  auto temp = create_temp_beside(file);
  allow_anonymous_temporaries(true);
  ASSERT_TRUE(temp);
  ASSERT_FALSE(temp->path().empty());
  ASSERT_TRUE(write_all(temp->fd(), "slow writer"));

  ASSERT_TRUE(replace_file(file, "quick writer"));
  EXPECT_EQ(slurp(temp->path()), "slow writer");
  ASSERT_TRUE(put_in_place(*temp, file));
  EXPECT_EQ(slurp(file), "slow writer");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.txt"});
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
