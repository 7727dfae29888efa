// Which spellings name one file for a command that is about to write it, where the file is not
// there yet (connect's --record before the session) and where it is.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "commands/same_file.hpp"

namespace tavrik {
namespace {

namespace fs = std::filesystem;

TEST(SameFile, EverySpellingOfOneFileAndNoOther) {
  std::string pattern = (fs::temp_directory_path() / "tavrik-same-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  fs::create_directory(dir / "sub");
  // Links to a file that is not there yet: a write through them creates it.
  fs::create_symlink(dir / "r.tvrec", dir / "absolute-link");
  fs::create_symlink("../r.tvrec", dir / "sub" / "relative-link");
  fs::create_symlink("sub/relative-link", dir / "link-to-link");

  const struct {
    fs::path one, other;
    bool same;
  } rows[] = {
      {dir / "r.tvrec", dir / "r.tvrec", true},
      {dir / "r.tvrec", dir / "./r.tvrec", true},
      {dir / "r.tvrec", dir / "sub/../r.tvrec", true},
      {dir / "absolute-link", dir / "r.tvrec", true},
      {dir / "r.tvrec", dir / "sub/relative-link", true},
      {dir / "link-to-link", dir / "r.tvrec", true},
      {dir / "r.tvrec", dir / "r.bmp", false},
      {dir / "r.tvrec", dir / "sub/r.tvrec", false},
      {dir / "absolute-link", dir / "sub/relative-link-2", false},
  };
  for (bool there : {false, true}) {
    if (there) {
      std::ofstream(dir / "r.tvrec") << "recording";
      std::ofstream(dir / "r.bmp") << "bitmap";
      fs::create_hard_link(dir / "r.tvrec", dir / "hard");
      EXPECT_TRUE(same_file(dir / "hard", dir / "r.tvrec"));
      EXPECT_FALSE(same_file(dir / "hard", dir / "r.bmp"));
    }
    for (const auto& row : rows) {
      EXPECT_EQ(same_file(row.one, row.other), row.same) << row.one << " " << row.other << (there ? " (there)" : "");
      EXPECT_EQ(same_file(row.other, row.one), row.same) << row.other << " " << row.one << (there ? " (there)" : "");
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavrik
