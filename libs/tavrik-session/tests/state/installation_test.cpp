/*
 * Tests for Installation::load on a data folder. A missing folder is created with private
 * permissions and given a fresh identity key, an existing key is read back, and an unusable key
 * stops the load without touching anything. Settings and the peers address book are read as well,
 * but their problems are recorded on the result instead of failing it. Some tests fork children
 * racing on a first run, swap in a failing entropy source, or run an outside python3 check of the
 * fingerprint.
 */
#include "tavrik-session/installation.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "state_test_util.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-crypto/random.hpp"
#include "tavrik-session/identity.hpp"

namespace tavrik_session {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::mode_of;
using testing::names_in;
using testing::slurp;
using testing::spit;
using testing::split_lines;
using testing::TempDir;

// With HOME unset, empty or not UTF-8, the standard folder is the relative `.tavrik`. A HOME of
// /Users/a gives the Library/Application Support path the last row expects.
TEST(DataFolder, StandardPlace) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ".tavrik"},
      {"", ".tavrik"},
      {"/home/a\xFF", ".tavrik"},
      {"/Users/a", "/Users/a/Library/Application Support/Tavrik"},
  };
  for (const auto& [home, folder] : cases) {
    EnvVar h("HOME", home);
    EXPECT_EQ(settings::Paths::standard().native(), folder);
  }
}

// Every missing folder on the way is created with mode 0700, and the test checks the new `a` as
// well as the leaf. The key file gets 0600 and nothing else is written. A second load must read
// back the same device id rather than make a new one.
TEST(Installation, AFreshFolderGetsAPrivateIdentity) {
  TempDir dir;
  fs::path folder = dir / "a/b/Tavrik";
  auto inst = Installation::load(folder);
  ASSERT_TRUE(inst) << inst.error().text();
  EXPECT_EQ(inst->folder, folder);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(folder / "identity.key"), 0600u);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"identity.key"});
  EXPECT_EQ(inst->identity->key_path, display_path(folder / "identity.key"));

  auto lines = split_lines(slurp(folder / "identity.key"));
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[9], "# Device identifier: " + inst->identity->device_id.short_id());
  EXPECT_EQ(lines[10], "# Fingerprint:       " + inst->identity->device_id.fingerprint());
  EXPECT_EQ(lines[12], "seed " + tavrik_base::to_hex(inst->identity->seed));
  // Everything after the `seed ` prefix must be lower-case hex, so the search starts at index 5,
  // just past it.
  EXPECT_EQ(lines[12].find_first_not_of("0123456789abcdef", 5), std::string::npos);

  // Without a settings file the settings equal those parsed from empty text, and no problem is
  // recorded.
  EXPECT_EQ(inst->settings, settings::Settings::parse("").settings);
  EXPECT_FALSE(inst->settings_problem);
  EXPECT_TRUE(inst->peers.empty());

  auto again = Installation::load(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identity->device_id, inst->identity->device_id);
}

// An outside script recomputes the fingerprint from the key file. Status 77 means it could not
// run. Otherwise its output must equal this library's fingerprint followed by a newline.
TEST(Installation, TheCommentLinesMatchAnIndependentDerivation) {
  TempDir dir;
  auto inst = Installation::load(dir.path());
  ASSERT_TRUE(inst);
  auto ran = testing::crosscheck({"identity", (dir / "identity.key").native()});
  if (ran.status == 77) GTEST_SKIP() << "python3 with the cryptography module is not installed";
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(ran.out, inst->identity->device_id.fingerprint() + "\n");
}

// Six children start their first load together. Each blocks reading the gate pipe until the parent
// closes its write end, and that end-of-file wakes all of them at once.
TEST(Installation, FirstRunsAtTheSameMomentEndWithOneIdentity) {
  TempDir dir;
  constexpr int runs = 6;
  int gate[2], results[2];
  ASSERT_EQ(::pipe(gate), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < runs; ++i) {
    children.push_back(testing::fork_child([&] {
      ::close(gate[1]);
      char c;
      (void)::read(gate[0], &c, 1);
      auto inst = Installation::load(dir.path());
      if (!inst) return false;
      std::string line = inst->identity->device_id.fingerprint() + "\n";
      // Each child writes one short fingerprint line to the shared results pipe. A write that
      // small to a pipe is atomic under POSIX, so lines from different children do not interleave.
      return ::write(results[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }));
  }
  ::close(gate[0]);
  ::close(gate[1]);
  ::close(results[1]);
  for (pid_t pid : children) EXPECT_EQ(testing::wait_child(pid), 0);
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(results[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(results[0]);

  // All six fingerprints must equal the one finally on disk, and only identity.key may remain. So
  // every racing child ended up with the winning key and left no temporary file behind.
  auto seen = split_lines(out);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(runs));
  auto on_disk = Installation::load(dir.path());
  ASSERT_TRUE(on_disk);
  for (const auto& f : seen) EXPECT_EQ(f, on_disk->identity->device_id.fingerprint());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"identity.key"});
}

TEST(Installation, ALeftoverTemporaryKeyDoesNotStopANewIdentity) {
  TempDir dir;
  // A stray dot-prefixed temporary name holding a truncated key must not block the creation of
  // identity.key.
  spit(dir / ".identity.key.Ab12Cd", "# Tavrik identity for this installation.\n#\n# This file IS");
  auto inst = Installation::load(dir.path());
  ASSERT_TRUE(inst) << inst.error().text();
  EXPECT_TRUE(identity::parse_key_file(slurp(dir / "identity.key")));
}

// Each bad key must fail the load with the prefixed message, leave the file's bytes as they were
// and add no file.
TEST(Installation, IdentityProblemsStopTheLoadAndTouchNothing) {
  const std::string prefix = "this machine's identity key: ";
  struct Case {
    std::string content;
    std::string message;
  } cases[] = {
      {"", "the file has no `seed` line, so it holds no identity"},
      {"seed 0102\n", "the seed is not 32 bytes long"},
      // A key file that is not text names the file and what can be done about it.
      {"seed \xFF\n", "{key} could not be read: it is not UTF-8 text. Restore it from a backup, or remove it to have a "
                      "new identity made (this machine's identifier and fingerprint then change)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path key = dir / "identity.key";
    spit(key, c.content);
    auto inst = Installation::load(dir.path());
    ASSERT_FALSE(inst);
    std::string message = c.message;
    // 5 is the length of `{key}`, which is replaced with the displayed key path before comparing.
    if (auto at = message.find("{key}"); at != std::string::npos) message.replace(at, 5, display_path(key));
    EXPECT_EQ(inst.error().text(), prefix + message);
    EXPECT_EQ(slurp(key), c.content);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"identity.key"});
  }
}

// Two refusals by the file system. A data folder under a plain file cannot be created (error 20),
// and an identity.key that is a directory cannot be read (error 21). Each message carries the OS
// text and error number.
TEST(Installation, FileSystemFailures) {
  TempDir dir;
  spit(dir / "file", "");
  auto no_folder = Installation::load(dir / "file/data");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().text(), display_path(dir / "file/data") + " could not be created: Not a directory (os error 20)");

  fs::create_directories(dir / "d/identity.key");
  auto key_is_folder = Installation::load(dir / "d");
  ASSERT_FALSE(key_is_folder);
  EXPECT_EQ(key_is_folder.error().text(), "this machine's identity key: " + display_path(dir / "d/identity.key") +
                                              " could not be read: Is a directory (os error 21)");
}

TEST(Installation, ARefusingRandomSourceMakesNoKeyFile) {
  TempDir dir;
  // The swapped-in source always fails with EIO.
  auto previous = tavrik_crypto::set_entropy_source([](void*, std::size_t) {
    errno = EIO;
    return -1;
  });
  auto inst = Installation::load(dir.path());
  // The source is restored before any assertion, because a failed ASSERT returns at once and would
  // otherwise leave it failing for later tests.
  tavrik_crypto::set_entropy_source(previous);
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().text(), "the operating system would not provide random bytes: Input/output error");
  // A failed random source must leave the folder empty, with no key file and no temporary file.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(Installation, SettingsProblemsNeverFailTheLoad) {
  const std::string big_line = "port 1234\n";
  // Built to be exactly max_file_bytes: `port 1234\n`, then a `#` comment padded with x, then a
  // newline. The minus 2 accounts for the `#` and that final newline. Adding one more byte makes
  // the file too large.
  std::string exact = big_line + "#" + std::string(settings::max_file_bytes - big_line.size() - 2, 'x') + "\n";
  ASSERT_EQ(exact.size(), settings::max_file_bytes);
  struct Case {
    std::string content;
    std::uint16_t port;
    std::string problem;  // {path} stands for the settings path
    // An oversized or non-UTF-8 file is passed over whole: port stays at the default 7707 and
    // settings_defaulted is set. A bad line only records a problem numbered by line and keeps the
    // lines that parsed.
    bool defaulted;       // the whole file was passed over
  } cases[] = {
      {exact, 1234, "", false},
      {exact + "\n", 7707, "{path} is too large to be a settings file", true},
      {"port 1234\n\xFF\n", 7707,
       "{path} could not be read: it is not UTF-8 text, so the default settings stand in for it until it is mended or "
       "removed",
       true},
      {"port 1234\nport x\n", 1234, "line 2: `port` is not a number", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path path = dir / "settings.txt";
    spit(path, c.content);
    auto inst = Installation::load(dir.path());
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->settings.port, c.port);
    std::string problem = c.problem;
    // 6 is the length of `{path}`. An empty expected problem means settings_problem must be
    // absent.
    if (auto at = problem.find("{path}"); at != std::string::npos) problem.replace(at, 6, display_path(path));
    EXPECT_EQ(inst->settings_problem.value_or(""), problem);
    EXPECT_EQ(inst->settings_defaulted, c.defaulted);
  }

  // A directory in place of settings.txt is a read error recorded as the problem, with the
  // defaults standing in.
  TempDir dir;
  fs::create_directory(dir / "settings.txt");
  auto inst = Installation::load(dir.path());
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->settings_problem, display_path(dir / "settings.txt") + " could not be read: Is a directory (os error 21)");
  EXPECT_TRUE(inst->settings_defaulted);
}

TEST(Installation, TheAddressBookIsReadWhenItCanBe) {
  TempDir dir;
  auto first = Installation::load(dir.path());
  ASSERT_TRUE(first);
  auto id = first->identity->device_id;
  // A tab-separated peers line with the device's own fingerprint is read back as a verified entry.
  spit(dir / "peers.txt", id.fingerprint() + "\tverified\tview\tme\n");
  auto inst = Installation::load(dir.path());
  ASSERT_TRUE(inst);
  ASSERT_TRUE(inst->peers.get(id));
  EXPECT_TRUE(inst->peers.get(id)->verified);

  // A non-UTF-8 address book still lets the load succeed, but the peers come back empty.
  spit(dir / "peers.txt", id.fingerprint() + "\tverified\tview\tme\xFF\n");
  auto not_utf8 = Installation::load(dir.path());
  ASSERT_TRUE(not_utf8);
  EXPECT_TRUE(not_utf8->peers.empty());
}

}  // namespace
}  // namespace tavrik_session
