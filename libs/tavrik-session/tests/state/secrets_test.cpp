/*
 * Tests for the secrets store, a map from device fingerprints to saved passwords and sign-in
 * names. It is sealed to a file with ChaCha20-Poly1305 (IETF) under a key derived from the
 * identity, with the data folder text as associated data. The file is the 4-byte magic, a 12-byte
 * nonce, then the ciphertext and its 16-byte tag. load gives an empty store for anything that does
 * not open, while open also says why. save removes the file for an empty store and moves an
 * unopenable one aside. update reapplies a change under a lock file beside the store.
 */
#include "tavrik-session/secrets.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>

#include "state/files.hpp"
#include "state_test_util.hpp"
#include "tavrik-crypto/random.hpp"
#include "tavrik-session/data_folder.hpp"
#include "tavrik-session/identity.hpp"

namespace tavrik_session::secrets {
namespace {

namespace fs = std::filesystem;
using tavrik_crypto::identity::DeviceId;
using tavrik_crypto::identity::Identity;
using testing::mode_of;
using testing::names_in;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Each seed is one repeated byte, so identity_of(9) and identity_of(8) give two distinct
// identities that are the same on every run.
Identity identity_of(std::uint8_t n) {
  tavrik_crypto::identity::Key seed{};
  seed.fill(n);
  return Identity::from_seed(seed);
}

DeviceId machine(std::uint8_t n) { return identity_of(n).device_id; }

// Three entries: one with only a Tavrik password, one with only a sign-in name and password, and
// one whose password holds tabs, newlines, a carriage return and backslashes to exercise the
// escaping in plaintext().
Secrets sample() {
  Secrets s;
  s.remember(machine(1), {"pw one", std::nullopt, std::nullopt});
  s.remember(machine(2), {std::nullopt, "ana", "hunter2"});
  s.remember(machine(3), {"tab\there\nline\rcr \\ back\\t", "n", std::nullopt});
  return s;
}

// Saving gives a 0600 file and loading gives back an equal store. Entries are keyed by fingerprint
// text in a sorted map, and each key here is 79 characters long.
TEST(Secrets, SavedStoreLoadsBackInKeyOrderWithAbsentFieldsAbsent) {
  TempDir dir;
  const Identity me = identity_of(9);
  const std::string folder = dir.path().native();
  fs::path path = dir / "secrets.dat";
  Secrets s = sample();
  ASSERT_TRUE(Secrets::save(path, s, me, folder));
  EXPECT_EQ(mode_of(path), 0600u);
  Secrets back = Secrets::load(path, me, folder);
  EXPECT_EQ(back, s);
  std::vector<std::string> keys;
  for (const auto& [key, saved] : back.entries) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].size(), 79u);
}

TEST(Secrets, AnythingOtherThanTheSameIdentityAndFolderTextGivesNothing) {
  TempDir dir;
  const Identity me = identity_of(9);
  const std::string folder = dir.path().native();
  fs::path path = dir / "secrets.dat";
  ASSERT_TRUE(Secrets::save(path, sample(), me, folder));
  const std::string file = slurp(path);
  // 16 header bytes, then a ciphertext as long as the plaintext, then the 16-byte tag.
  ASSERT_EQ(file.size(), 16 + sample().plaintext().size() + 16);
  EXPECT_EQ(file.substr(0, 4), "TVS1");

  // Another folder text, another identity or a missing file each load as an empty store, never an
  // error.
  EXPECT_TRUE(Secrets::load(path, me, folder + "/other").entries.empty());
  EXPECT_TRUE(Secrets::load(path, identity_of(8), folder).entries.empty());
  EXPECT_TRUE(Secrets::load(dir / "missing", me, folder).entries.empty());
  // The magic, the nonce, the ciphertext (first, middle, last byte) and the tag.
  const std::size_t n = file.size();
  // Index n - 17 is the last ciphertext byte because the tag takes the final 16. Flipping the low
  // bit of any listed byte must make the load empty.
  for (std::size_t i : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{15}, std::size_t{16}, n / 2,
                        n - 17, n - 16, n - 1}) {
    std::string changed = file;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    spit(path, changed);
    EXPECT_TRUE(Secrets::load(path, me, folder).entries.empty()) << "byte " << i;
  }
  // The store is also cut short: to empty, to inside the header (15), and to 31, one byte short of
  // header plus tag. It is also cut to one byte short of the whole. Each length loads empty.
  for (std::size_t size : {std::size_t{0}, std::size_t{15}, std::size_t{31}, file.size() - 1}) {
    spit(path, file.substr(0, size));
    EXPECT_TRUE(Secrets::load(path, me, folder).entries.empty()) << size;
  }
}

// `open` tells a file that is there but gives nothing from no file at all, and why.
TEST(Secrets, OpeningSaysWhyAFileThatIsThereGivesNothing) {
  TempDir dir;
  const Identity me = identity_of(9);
  fs::path path = dir / "secrets.dat";
  ASSERT_TRUE(Secrets::save(path, sample(), me, "f"));
  const std::string sealed = slurp(path);
  // open gives the store on success and an empty store, not an error, for a missing file.
  EXPECT_EQ(Secrets::open(path, me, "f"), sample());
  EXPECT_EQ(Secrets::open(dir / "missing", me, "f"), Secrets{});

  // Flipped, not overwritten: the tag is random, so a fixed last byte could be the one already there.
  std::string last_byte_flipped = sealed;
  last_byte_flipped.back() = static_cast<char>(last_byte_flipped.back() ^ 0x01);
  // The wrong folder text and a changed tag share one reason, because a failed authentication
  // cannot tell the two apart.
  const std::string foreign = "it was sealed by another identity or for another spelling of the data folder, or it was changed since";
  struct Row {
    std::string file;  // empty: a folder in its place
    std::string folder_text;
    std::string reason;
  } rows[] = {
      {sealed, "g", foreign},
      {last_byte_flipped, "f", foreign},
      {std::string(31, 'T'), "f", "it is not a saved-password file"},
      {"TVS2" + sealed.substr(4), "f", "it is not a saved-password file"},
      {std::string(max_file_bytes + 1, 'x'), "f", "it is larger than 1 MiB, which no saved-password file is"},
      {"", "f", "Is a directory (os error 21)"},
  };
  for (const auto& row : rows) {
    // remove_all clears the previous row's file or directory, so a directory row and a file row
    // can follow each other.
    fs::remove_all(path);
    if (row.file.empty()) {
      fs::create_directory(path);
    } else {
      spit(path, row.file);
    }
    auto opened = Secrets::open(path, me, row.folder_text);
    ASSERT_FALSE(opened) << row.reason;
    EXPECT_EQ(opened.error().text(), display_path(path) + " could not be opened: " + row.reason);
    // load gives an empty store for every one of these rows, and the reason appears only in open's
    // error.
    EXPECT_TRUE(Secrets::load(path, me, row.folder_text).entries.empty()) << row.reason;
  }
}

// The store is sealed for its folder resolved, so every spelling of the folder opens it: with a
// trailing separator, with "." or ".." in it, relative, or through a link.
TEST(Secrets, EverySpellingOfTheFolderOpensTheStore) {
  // The store is sealed for the canonical path of `data` and loaded under six spellings of it.
  // `link/..` resolves through the link to the temporary folder itself, not to `data`, so it names
  // another store.
  TempDir dir;
  const Identity me = identity_of(9);
  const fs::path real = fs::canonical(dir.path()) / "data";
  fs::create_directory(real);
  fs::create_directory_symlink(real, dir / "link");
  const fs::path path = real / "secrets.dat";
  ASSERT_TRUE(Secrets::save(path, sample(), me, real.native()));
  for (const std::string& folder : {real.native() + "/", real.native() + "/.", (real / ".." / "data").native(),
                                    fs::relative(real).native(), (dir / "link").native(), (dir / "link/").native()}) {
    EXPECT_EQ(Secrets::load(path, me, folder), sample()) << folder;
  }
  // Another folder is another store.
  EXPECT_TRUE(Secrets::load(path, me, (dir / "link" / "..").native()).entries.empty());
}

// What stores were sealed for before: the folder exactly as the command spelled it.
std::string sealed_for_the_spelling(const Identity& identity, const std::string& plaintext, const std::string& folder) {
  // Seals a plaintext as older stores were sealed, with the folder text as given for associated
  // data and a fixed nonce. It lets the test build such a file, and returns empty if libsodium
  // cannot start.
  if (sodium_init() < 0) return {};
  const auto key = identity.derive_secret(key_purpose);
  const std::string nonce(12, '\x07');
  std::string file = std::string(magic) + nonce;
  // Room for the 16-byte header, a ciphertext as long as the plaintext, and the 16-byte tag the
  // encrypt call appends after it at offset 16.
  file.resize(16 + plaintext.size() + 16);
  unsigned long long length = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(file.data() + 16), &length,
                                            reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                                            reinterpret_cast<const unsigned char*>(folder.data()), folder.size(),
                                            nullptr, reinterpret_cast<const unsigned char*>(nonce.data()), key.data());
  return file;
}

// A store sealed for the folder as spelled still opens under that spelling, and the next save
// seals it for the folder resolved, so every spelling opens it from then on; nothing is set aside.
TEST(Secrets, AStoreSealedForTheSpellingAsTypedStillOpens) {
  TempDir dir;
  const Identity me = identity_of(9);
  const fs::path real = fs::canonical(dir.path());
  const fs::path path = real / "secrets.dat";
  // An old-style file opens under the spelling it was sealed for, but not under the resolved
  // folder. After a save under that spelling it opens under both. Nothing is moved aside and it is
  // still the only file.
  for (const std::string& typed : {real.native() + "/", real.native() + "/./"}) {
    spit(path, sealed_for_the_spelling(me, sample().plaintext(), typed));
    EXPECT_EQ(Secrets::open(path, me, typed), sample()) << typed;
    EXPECT_TRUE(Secrets::load(path, me, real.native()).entries.empty()) << typed;

    Secrets changed = Secrets::load(path, me, typed);
    changed.forget(machine(2));
    const auto report = Secrets::save(path, changed, me, typed);
    ASSERT_TRUE(report) << typed;
    EXPECT_FALSE(report.moved_aside) << typed;
    EXPECT_EQ(Secrets::load(path, me, real.native()), changed) << typed;
    EXPECT_EQ(Secrets::load(path, me, typed), changed) << typed;
    EXPECT_EQ(names_in(real), std::vector<std::string>{"secrets.dat"});
  }
}

TEST(Secrets, TheSmallestSealedFileHoldsAnEmptyPlaintext) {
  // 32 bytes: magic, nonce and a tag over nothing. Nothing we save looks like this (an empty
  // store removes the file), but it must open cleanly rather than be refused as too short.
  TempDir dir;
  const Identity me = identity_of(9);
  Secrets one;
  // The entry has no fields at all, but the store is not empty, so save writes a file rather than
  // removing one.
  one.entries["k"] = {};
  ASSERT_TRUE(Secrets::save(dir / "secrets.dat", one, me, "f"));
  EXPECT_EQ(Secrets::load(dir / "secrets.dat", me, "f"), one);
}

TEST(Secrets, EachSaveHasAFreshNonce) {
  TempDir dir;
  const Identity me = identity_of(9);
  ASSERT_TRUE(Secrets::save(dir / "a", sample(), me, "f"));
  ASSERT_TRUE(Secrets::save(dir / "b", sample(), me, "f"));
  // The 12 nonce bytes after the magic must differ between two saves of the same store under the
  // same key. A repeated nonce would reuse the ChaCha20 keystream.
  EXPECT_NE(slurp(dir / "a").substr(4, 12), slurp(dir / "b").substr(4, 12));
}

TEST(Secrets, AnEmptyStoreRemovesTheFile) {
  TempDir dir;
  const Identity me = identity_of(9);
  fs::path path = dir / "secrets.dat";
  Secrets s;
  s.remember(machine(1), {"pw", std::nullopt, std::nullopt});
  ASSERT_TRUE(Secrets::save(path, s, me, "f"));
  EXPECT_TRUE(s.forget(machine(1)));
  ASSERT_TRUE(Secrets::save(path, s, me, "f"));
  // Saving an empty store removes the file. Saving it again with no file there still succeeds and
  // creates nothing.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(Secrets::save(path, s, me, "f"));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// A secrets.dat that is a link is written through, and an empty store erases the file it ends at
// (where the passwords are), keeping the link for the next save.
TEST(Secrets, AnEmptyStoreThroughALinkRemovesTheFileItEndsAt) {
  TempDir dir;
  const Identity me = identity_of(9);
  fs::create_directory(dir / "elsewhere");
  const fs::path path = dir / "secrets.dat", linked = dir / "elsewhere/s.dat";
  fs::create_symlink(linked, path);
  ASSERT_TRUE(Secrets::save(path, sample(), me, "f"));
  ASSERT_EQ(Secrets::load(linked, me, "f"), sample());

  // The empty store removes s.dat under elsewhere but keeps the link, and the next save writes
  // through that link again.
  ASSERT_TRUE(Secrets::save(path, Secrets{}, me, "f"));
  EXPECT_FALSE(fs::exists(linked));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_TRUE(names_in(dir / "elsewhere").empty());

  ASSERT_TRUE(Secrets::save(path, sample(), me, "f"));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(Secrets::load(linked, me, "f"), sample());
}

// An update changes the store as it is on disk when its turn comes, so what was saved since the
// caller first read it is kept; one that has nothing to write leaves the file alone.
TEST(Secrets, AnUpdateChangesTheStoreAsItIsThen) {
  TempDir dir;
  const Identity me = identity_of(9);
  const fs::path path = dir / "secrets.dat";
  ASSERT_TRUE(Secrets::save(path, sample(), me, "f"));
  const Secrets first_read = Secrets::load(path, me, "f");

  Secrets meanwhile = first_read;
  meanwhile.remember(machine(4), {"four", std::nullopt, std::nullopt});
  meanwhile.forget(machine(1));
  ASSERT_TRUE(Secrets::save(path, meanwhile, me, "f"));

  // The callback gets the store as loaded at its turn: machine 4 present and machine 1 gone.
  // Returning true has that store written.
  const auto report = Secrets::update(path, me, "f", [&](Secrets& now) {
    now.remember(machine(5), {"five", std::nullopt, std::nullopt});
    return true;
  });
  ASSERT_TRUE(report);
  Secrets expected = meanwhile;
  expected.remember(machine(5), {"five", std::nullopt, std::nullopt});
  EXPECT_EQ(Secrets::load(path, me, "f"), expected);

  const std::string sealed = slurp(path);
  // forget returns false for an entry already gone, and a false callback must leave the file's
  // bytes unchanged.
  ASSERT_TRUE(Secrets::update(path, me, "f", [&](Secrets& now) { return now.forget(machine(1)); }));
  EXPECT_EQ(slurp(path), sealed);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"secrets.dat"});
}

// Whether /proc/locks shows somebody waiting for an flock on the file with this inode.
bool somebody_waits_on(ino_t inode) {
  std::istringstream locks(slurp("/proc/locks"));
  // In /proc/locks the inode follows the device's major:minor numbers as `:inode `, and a waiting
  // request is marked `-> FLOCK`. The leading colon and trailing space stop the number from
  // matching inside a longer inode.
  const std::string field = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(field) != std::string::npos) return true;
  }
  return false;
}

// A writer that holds the store's lock is waited for: the update reads only once it is gone, so
// the other writer's change (here a whole new file) is in what the update writes.
TEST(Secrets, AnUpdateWaitsForTheWriterWhoseTurnItIs) {
  TempDir dir;
  const Identity me = identity_of(9);
  const fs::path path = dir / "secrets.dat";
  Secrets theirs;
  theirs.remember(machine(1), {"theirs", std::nullopt, std::nullopt});
  ASSERT_TRUE(Secrets::save(dir / "theirs.dat", theirs, me, "f"));
  // A sealed store made under another name and then removed, so the holder can later put it in
  // place whole.
  const std::string their_file = slurp(dir / "theirs.dat");
  fs::remove(dir / "theirs.dat");

  // `held` tells the parent the holder has the lock, and `go` tells the holder to write its file
  // and exit.
  int held[2], go[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t holder = testing::fork_child([&] {
    auto lock = state::lock_beside(path);
    char c = 'h';
    if (!lock || ::write(held[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) return false;
    // The holder replaces the store while it still holds the lock, which it gives up only when the
    // child ends.
    return state::replace_file(path, their_file).has_value();
  });
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  struct stat lock_file {};
  // The lock is the separate file .secrets.dat.lock beside the store, and its inode is what
  // /proc/locks shows the updater waiting on.
  ASSERT_EQ(::stat((dir / ".secrets.dat.lock").c_str(), &lock_file), 0);

  const pid_t updater = testing::fork_child([&] {
    return Secrets::update(path, me, "f", [](Secrets& now) {
      now.remember(machine(2), {"ours", std::nullopt, std::nullopt});
      return true;
    }).failure == std::nullopt;
  });
  // Until the update waits for the lock (or, were it to take none, has finished).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  // Polls every millisecond until the updater is seen waiting on that lock, or has already exited,
  // or 30 seconds have passed. Only then is the holder let go, so a waiting updater reads after
  // the holder's write.
  while (!somebody_waits_on(lock_file.st_ino) && ::waitpid(updater, &status, WNOHANG) == 0 &&
         std::chrono::steady_clock::now() < give_up) {
    ::usleep(1000);
  }
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  EXPECT_EQ(testing::wait_child(holder), 0);
  // The updater may already have been reaped by a WNOHANG poll. In that case its status comes from
  // that call instead of a second wait.
  if (::waitpid(updater, &status, WNOHANG) == 0) {
    EXPECT_EQ(testing::wait_child(updater), 0);
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int fd : {held[0], held[1], go[0], go[1]}) ::close(fd);

  Secrets both = theirs;
  both.remember(machine(2), {"ours", std::nullopt, std::nullopt});
  // The store must hold both the holder's entry and the updater's, which shows the update read
  // only after the holder had written.
  EXPECT_EQ(Secrets::load(path, me, "f"), both);
}

TEST(Secrets, AFileThatDoesNotOpenIsMovedAsideBeforeAnySave) {
  // The test runs once with a new entry and once with an empty store. Either way the file sealed
  // for /data does not open under /elsewhere, so it is moved to a `secrets.dat.unreadable-` name
  // before saving. With an empty store no new file is written and only the moved one remains.
  for (bool empty_store : {false, true}) {
    TempDir dir;
    const Identity me = identity_of(9);
    fs::path path = dir / "secrets.dat";
    ASSERT_TRUE(Secrets::save(path, sample(), me, "/data"));
    const std::string old = slurp(path);

    // The file copied to another folder: the store loads empty there, and what the user saves next
    // must not cost them the passwords saved before.
    Secrets now = Secrets::load(path, me, "/elsewhere");
    ASSERT_TRUE(now.entries.empty());
    if (!empty_store) now.remember(machine(4), {"new", std::nullopt, std::nullopt});
    const auto report = Secrets::save(path, now, me, "/elsewhere");
    ASSERT_TRUE(report);

    auto names = names_in(dir.path());
    ASSERT_EQ(names.size(), empty_store ? 1u : 2u);
    // With two names the moved file is expected second, since `secrets.dat` is a prefix of its
    // name.
    EXPECT_EQ(names[0].rfind(empty_store ? "secrets.dat.unreadable-" : "secrets.dat", 0), 0u);
    fs::path aside = dir / names[empty_store ? 0 : 1];
    EXPECT_EQ(aside.filename().native().rfind("secrets.dat.unreadable-", 0), 0u) << aside;
    EXPECT_EQ(report.moved_aside, aside);
    EXPECT_EQ(slurp(aside), old);
    // The moved file is byte for byte the old one and still opens under the folder it was sealed
    // for.
    EXPECT_EQ(Secrets::load(aside, me, "/data"), sample());
    if (!empty_store) {
      EXPECT_EQ(Secrets::load(path, me, "/elsewhere"), now);
    }
  }
}

TEST(Secrets, AFileThatOpensIsSimplyReplaced) {
  TempDir dir;
  const Identity me = identity_of(9);
  fs::path path = dir / "secrets.dat";
  ASSERT_TRUE(Secrets::save(path, sample(), me, "f"));
  Secrets s = Secrets::load(path, me, "f");
  s.forget(machine(2));
  // A file that opens is overwritten with no moved_aside and no extra file left beside it.
  const auto report = Secrets::save(path, s, me, "f");
  ASSERT_TRUE(report);
  EXPECT_FALSE(report.moved_aside);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"secrets.dat"});
  EXPECT_EQ(Secrets::load(path, me, "f"), s);
}

TEST(Secrets, Failures) {
  TempDir dir;
  const Identity me = identity_of(9);
  // A directory at the store path fails both writing and removing with error 21 and is left
  // standing.
  fs::create_directory(dir / "secrets.dat");
  auto write = Secrets::save(dir / "secrets.dat", sample(), me, "f");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), display_path(dir / "secrets.dat") + " could not be written: Is a directory (os error 21)");
  auto remove = Secrets::save(dir / "secrets.dat", Secrets{}, me, "f");
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().text(), display_path(dir / "secrets.dat") + " could not be removed: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir / "secrets.dat"));

  spit(dir / "file", "");
  auto folder = Secrets::save(dir / "file/sub/secrets.dat", sample(), me, "f");
  ASSERT_FALSE(folder);
  // Here the error names the folder that could not be made under a plain file, not the store path.
  EXPECT_EQ(folder.error().text(), display_path(dir / "file/sub") + " could not be created: Not a directory (os error 20)");

  auto previous = tavrik_crypto::set_entropy_source([](void*, std::size_t) {
    errno = EIO;
    return -1;
  });
  auto random = Secrets::save(dir / "new.dat", sample(), me, "f");
  // The source is restored before the assertions, so a failed one cannot leave it failing for
  // later tests. The save must stop before any file exists.
  tavrik_crypto::set_entropy_source(previous);
  ASSERT_FALSE(random);
  EXPECT_EQ(random.error().text(), "the operating system would not provide random bytes: Input/output error");
  EXPECT_FALSE(fs::exists(dir / "new.dat"));
}

TEST(Secrets, RememberMergesAndForgetReports) {
  Secrets s;
  s.remember(machine(1), {"pw", std::nullopt, std::nullopt});
  // remember merges field by field, so a later call carrying only a name keeps the earlier
  // password.
  s.remember(machine(1), {std::nullopt, "ana", std::nullopt});
  const Saved& saved = s.entries.at(machine(1).fingerprint());
  EXPECT_EQ(saved, (Saved{"pw", "ana", std::nullopt}));
  EXPECT_EQ(saved.describe(), "Tavrik password and sign-in name");
  Secrets before = s;
  EXPECT_FALSE(s.forget(machine(2)));
  EXPECT_EQ(s, before);
  s.forget_all();
  EXPECT_TRUE(s.entries.empty());

  // describe names what is present. A sign-in name is mentioned only when there is no sign-in
  // password, and the Tavrik password is joined to the rest with `and`.
  const std::pair<Saved, const char*> described[] = {
      {{}, "nothing"},
      {{"p", std::nullopt, std::nullopt}, "Tavrik password"},
      {{std::nullopt, "n", std::nullopt}, "sign-in name"},
      {{std::nullopt, "n", "q"}, "sign-in password"},
      {{std::nullopt, std::nullopt, "q"}, "sign-in password"},
      {{"p", "n", "q"}, "Tavrik password and sign-in password"},
  };
  for (const auto& [s2, text] : described) EXPECT_EQ(s2.describe(), text);
}

TEST(Secrets, PlaintextLines) {
  // One tab-separated line per entry: the key, the Tavrik password, the sign-in name and the
  // sign-in password, with fields past the fourth ignored. A line with an empty key is dropped and
  // empty fields are absent. Surrounding spaces are kept, `\t` unescapes to a tab, and a repeated
  // key keeps its last line.
  Secrets s = Secrets::from_plaintext(
      "\tpw\tignored\n"
      "key only\n"
      "a\t\t\t\n"
      "b\tx\\ty\tname\tpass\tfifth\r\n"
      "c\tfirst\n"
      "c\tsecond\n"
      "  d \t p \n");
  const std::map<std::string, Saved> expected{
      {"key only", {}},
      {"a", {}},
      {"b", {"x\ty", "name", "pass"}},
      {"c", {"second", std::nullopt, std::nullopt}},
      {"  d ", {" p ", std::nullopt, std::nullopt}},
  };
  EXPECT_EQ(s.entries, expected);
  Secrets round;
  round.entries = expected;
  EXPECT_EQ(Secrets::from_plaintext(round.plaintext()), round);
}

TEST(Secrets, AnIndependentImplementationReadsAndWritesTheSameFile) {
  TempDir dir;
  // The identity comes from a real key file so the outside script can read the same key.
  auto inst_id = identity::load_or_create(dir / "identity.key");
  ASSERT_TRUE(inst_id);
  const Identity& me = **inst_id;
  // A folder that needs no resolving: the other implementation seals for the text it is given.
  const std::string folder = fs::canonical(dir.path()).native() + "/with space/é";
  fs::path path = dir / "secrets.dat";
  ASSERT_TRUE(Secrets::save(path, sample(), me, folder));

  auto opened = testing::crosscheck({"open", path.native(), (dir / "identity.key").native(), folder});
  // Status 77 skips the test. Otherwise the script must decrypt this library's file to exactly
  // plaintext().
  if (opened.status == 77) GTEST_SKIP() << "python3 with the cryptography module is not installed";
  ASSERT_EQ(opened.status, 0);
  EXPECT_EQ(opened.out, sample().plaintext());

  // The script seals a line with an empty key, which loading drops, and a key-only line. It also
  // seals a line whose `p\\w` unescapes to a single backslash and whose empty name field comes
  // back absent.
  const std::string plaintext = "\tempty key\n" + machine(5).fingerprint() + "\n" + machine(6).fingerprint() +
                                "\tp\\\\w\t\tq\n";
  spit(dir / "plain", plaintext);
  auto sealed = testing::crosscheck({"seal", (dir / "theirs.dat").native(), (dir / "identity.key").native(), folder,
                                     (dir / "plain").native()});
  ASSERT_EQ(sealed.status, 0);
  Secrets theirs = Secrets::load(dir / "theirs.dat", me, folder);
  const std::map<std::string, Saved> expected{
      {machine(5).fingerprint(), {}},
      {machine(6).fingerprint(), {"p\\w", std::nullopt, "q"}},
  };
  EXPECT_EQ(theirs.entries, expected);
}

}  // namespace
}  // namespace tavrik_session::secrets
