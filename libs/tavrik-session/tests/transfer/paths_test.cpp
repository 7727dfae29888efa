// Names offered by the other machine, numbered names, the downloads folder and shown paths.

#include <gtest/gtest.h>

#include "state/state_test_util.hpp"
#include "tavrik-session/transfer/paths.hpp"

namespace {

namespace transfer = tavrik_session::transfer;
using tavrik_session::testing::EnvVar;
using tavrik_session::testing::TempDir;
namespace fs = std::filesystem;

// clean_name reduces an offered name to its last component, split at either slash. It drops drive
// prefixes and trims dots and spaces at both ends. Forbidden and control characters, U+0085
// included but not U+00A0, become '_'. Device names (NUL, COMn, LPTn in any case, with an
// extension too) get "received-" in front, and a name left empty becomes "received-file". Over 200
// bytes, the name is cut back to a whole UTF-8 character.
TEST(TransferPaths, OfferedNamesAreCleanedIntoOnePlainName) {
  const std::string letters(300, 'x');
  // 199 ASCII bytes and a two-byte character that would end at byte 201.
  const std::string straddling = std::string(199, 'y') + "é" + "z";
  struct Row {
    std::string offered;
    std::string saved;
  };
  const Row rows[] = {
      {"../../etc/passwd", "passwd"},
      {"D:\\temp\\a.txt", "a.txt"},
      {"C:evil.exe", "evil.exe"},
      {"  .hidden.  ", "hidden"},
      {"a<b>c?.txt", "a_b_c_.txt"},
      {"tab\there|\"q\"*\x7f\u0085\u00a0x.txt", "tab_here__q____\u00a0x.txt"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"...", "received-file"},
      {"..", "received-file"},
      {"/", "received-file"},
      {"", "received-file"},
      {"\u3000 . \u3000", "received-file"},
      {".\r..\r.", "received-file"},
      {". .txt. .", "txt"},
      {"NUL", "received-NUL"},
      {"com1.log", "received-com1.log"},
      {"Lpt9.tar.gz", "received-Lpt9.tar.gz"},
      {"COM10.txt", "COM10.txt"},
      {"console", "console"},
      {letters, std::string(200, 'x')},
      {straddling, std::string(199, 'y')},
      {"\xff\xfe.txt", "\uFFFD\uFFFD.txt"},
  };
  for (const auto& row : rows) EXPECT_EQ(transfer::clean_name(row.offered), row.saved) << row.offered;
}

// The number goes before the last dot only, so "archive.tar.gz" keeps just ".gz" after it; a name
// whose only dot leads it has no extension.
TEST(TransferPaths, NumberedNamesKeepTheExtension) {
  struct Row {
    std::string name;
    std::uint64_t n;
    std::string numbered;
  };
  const Row rows[] = {
      {"report.pdf", 2, "report (2).pdf"},
      {"archive.tar.gz", 9999, "archive.tar (9999).gz"},
      {"README", 3, "README (3)"},
      {".profile", 2, ".profile (2)"},
  };
  for (const auto& row : rows) EXPECT_EQ(transfer::numbered_name(row.name, row.n), row.numbered);
}

// Trailing slashes and "." are skipped to reach the last real component, while ".." is not
// resolved. A path that yields no name, such as "x/..", gives "file".
TEST(TransferPaths, TheNameAPathOffers) {
  const std::pair<std::string, std::string> rows[] = {
      {"/tmp/a.txt", "a.txt"}, {"dir/sub/", "sub"}, {"dir/sub/.", "sub"}, {"a", "a"},
      {"/", "file"},           {"..", "file"},      {"x/..", "file"},     {"", "file"},
  };
  for (const auto& [path, name] : rows) EXPECT_EQ(transfer::offered_name(path), name) << path;
}

// Only a prefix at the very start is removed, so the copy inside "/a/..." stays; invalid bytes are
// shown as U+FFFD.
TEST(TransferPaths, PathsAreShownWithoutTheExtendedLengthPrefix) {
  const std::pair<std::string, std::string> rows[] = {
      {"/home/x/file", "/home/x/file"},
      {"\\\\?\\C:\\Users", "C:\\Users"},
      {"\\\\?\\", ""},
      {"/a/\\\\?\\b", "/a/\\\\?\\b"},
      {"/bad\xff", "/bad\uFFFD"},
  };
  for (const auto& [path, shown] : rows) EXPECT_EQ(transfer::tidy(path), shown) << path;
}

TEST(TransferPaths, TheDownloadsFolderFollowsTheHome) {
  TempDir dir;
  fs::create_directories(dir / "with" / "Downloads");
  fs::create_directories(dir / "without");
  const std::string with = (dir / "with").native(), without = (dir / "without").native();
  struct Row {
    std::optional<std::string> profile, home;
    std::optional<std::string> home_directory;
    fs::path downloads;
  };
  // USERPROFILE wins when it holds a usable path; empty or invalid UTF-8 falls back to HOME. The
  // Tavrik folder goes inside Downloads only where the home already has one.
  const Row rows[] = {
      {std::nullopt, with, with, dir / "with" / "Downloads" / "Tavrik"},
      {std::nullopt, without, without, dir / "without" / "Tavrik"},
      {with, without, with, dir / "with" / "Downloads" / "Tavrik"},
      {"", without, without, dir / "without" / "Tavrik"},
      {"\xff", without, without, dir / "without" / "Tavrik"},
  };
  for (const auto& row : rows) {
    EnvVar profile("USERPROFILE", row.profile);
    EnvVar home("HOME", row.home);
    EXPECT_EQ(transfer::home_directory(), row.home_directory);
    EXPECT_EQ(transfer::default_downloads(), row.downloads);
  }
  // No home at all: the current folder, which holds no Downloads folder here.
  EnvVar profile("USERPROFILE", std::nullopt);
  EnvVar home("HOME", std::nullopt);
  // EXPECT rather than ASSERT below, so a failure still reaches the line that restores the working
  // folder.
  auto old = fs::current_path();
  fs::current_path(dir / "without");
  EXPECT_EQ(transfer::default_downloads(), fs::path("./Tavrik"));
  fs::current_path(old);
}

}  // namespace
