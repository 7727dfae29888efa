#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "picture_test_util.hpp"
#include "tavrik-session/picture/bitmap.hpp"

namespace {

using picture_test::read_file;
using picture_test::TempDir;
using tavrik_session::picture::bitmap_bytes;
using tavrik_session::picture::write_bitmap;

// Four pixels, each byte different, so that any mix-up of rows, columns or channels shows.
const std::vector<std::uint8_t> kTwoByTwo = {
    0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14,  // row 0: (0,0), (1,0)
    0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34,  // row 1: (0,1), (1,1)
};

TEST(Bitmap, TwoByTwoIsExactlyTheseBytes) {
  // clang-format off
  const std::vector<std::uint8_t> expected = {
      'B', 'M', 138, 0, 0, 0,  0, 0, 0, 0,  122, 0, 0, 0,   // file: size, reserved, pixel offset
      108, 0, 0, 0,  2, 0, 0, 0,  2, 0, 0, 0,  1, 0,  32, 0, // header size, width, height, planes, bits
      3, 0, 0, 0,  16, 0, 0, 0,  0x13, 0x0B, 0, 0,  0x13, 0x0B, 0, 0,  // bit fields, image size, 2835 ppm
      0, 0, 0, 0,  0, 0, 0, 0,                                // colours, important colours
      0, 0, 0xFF, 0,  0, 0xFF, 0, 0,  0xFF, 0, 0, 0,  0, 0, 0, 0xFF,  // red, green, blue, alpha masks
      0x20, 0x6E, 0x69, 0x57,                                 // the system's colour space
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0x21, 0x22, 0x23, 0x24, 0x31, 0x32, 0x33, 0x34,         // the last row first
      0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x14,
  };
  // clang-format on
  ASSERT_EQ(expected.size(), 138u);
  TempDir dir;
  ASSERT_TRUE(write_bitmap(dir / "two.bmp", kTwoByTwo, 2, 2));
  EXPECT_EQ(read_file(dir / "two.bmp"), expected);

  // Bytes past the picture are ignored; a file that was there is replaced.
  std::vector<std::uint8_t> longer = kTwoByTwo;
  longer.resize(100, 0xEE);
  ASSERT_TRUE(write_bitmap(dir / "two.bmp", longer, 2, 2));
  EXPECT_EQ(read_file(dir / "two.bmp"), expected);
}

TEST(Bitmap, RefusesWhatCannotBeWrittenAndSaysWhy) {
  TempDir dir;
  const struct {
    const char* what;
    std::vector<std::uint8_t> pixels;
    std::uint32_t width, height;
    std::string error;  // empty: a file of `size` bytes
    std::uint64_t size;
  } cases[] = {
      {"no rows", kTwoByTwo, 2, 0, "there is nothing to save yet", 0},
      {"one byte short", std::vector<std::uint8_t>(15), 2, 2, "the surface is smaller than its own dimensions", 0},
      // 32768 × 4 × 32768 bytes is 4 GiB, which 32 bits would take for 0 and an empty buffer would do.
      {"4 GiB", {}, 32768, 32768, "a 32768x32768 picture is too large for a bitmap file, which holds at most 4 GiB", 0},
      {"the codec's largest", kTwoByTwo, 65535, 65535,
       "a 65535x65535 picture is too large for a bitmap file, which holds at most 4 GiB", 0},
      {"no columns", {}, 0, 1, "", 122},
  };
  for (const auto& c : cases) {
    const auto path = dir / c.what;
    auto written = write_bitmap(path, c.pixels, c.width, c.height);
    if (c.error.empty()) {
      ASSERT_TRUE(written) << c.what << ": " << written.error();
      EXPECT_EQ(read_file(path).size(), c.size) << c.what;
    } else {
      ASSERT_FALSE(written) << c.what;
      EXPECT_EQ(written.error(), c.error) << c.what;
      EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
    }
  }
}

TEST(Bitmap, FileErrorsNameThePath) {
  TempDir dir;
  const auto missing = dir / "no such folder" / "x.bmp";
  auto created = write_bitmap(missing, kTwoByTwo, 2, 2);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "cannot create " + missing.string() + ": No such file or directory (os error 2)");
  auto full = write_bitmap("/dev/full", kTwoByTwo, 2, 2);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "cannot write /dev/full: No space left on device (os error 28)");
}

// A save is whole or not made: a file cut off by a failure never takes the name, and what was
// there stays. A file that may grow no further stands in for a full disk.
TEST(Bitmap, ASaveThatFailsLeavesWhatWasThere) {
  TempDir dir;
  const auto path = dir / "two.bmp";
  const std::string before = "an older picture";
  std::ofstream(path, std::ios::binary) << before;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100, 100};  // the file is 138 bytes
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto written = write_bitmap(path, kTwoByTwo, 2, 2);
    ::_exit(!written && written.error() == "cannot write " + path.string() + ": File too large (os error 27)" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto left = read_file(path);
  EXPECT_EQ(std::string(left.begin(), left.end()), before);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"two.bmp"});  // no half-written file beside it either

  // Through a symbolic link the file it ends at is saved, and the link stays.
  std::filesystem::create_symlink("real.bmp", dir / "link.bmp");
  ASSERT_TRUE(write_bitmap(dir / "link.bmp", kTwoByTwo, 2, 2));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.bmp"));
  EXPECT_EQ(read_file(dir / "real.bmp").size(), 138u);
}

// An independent reader: Debian's python3-pil, which scripts/install-deps installs.
TEST(Bitmap, PillowReadsItAsTheCapturedPicture) {
  TempDir dir;
  const auto path = dir / "three.bmp";
  // 3 × 2 pixels, blue, green, red, alpha; alpha as captured, from transparent to opaque.
  const std::vector<std::uint8_t> pixels = {
      0xF0, 0x80, 0x20, 0xFF, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0xFF, 0x80,
      0x10, 0x20, 0x30, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04,
  };
  ASSERT_TRUE(write_bitmap(path, pixels, 3, 2));
  const std::string command =
      "/usr/bin/python3 -c \"import sys\n"
      "from PIL import Image\n"
      "im = Image.open(sys.argv[1])\n"
      "print(im.format, im.mode, im.size)\n"
      "for y in range(im.size[1]):\n"
      "    print(' '.join('%02x%02x%02x%02x' % im.getpixel((x, y)) for x in range(im.size[0])))\n"
      "\" '" + path.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char chunk[256];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  const int status = ::pclose(pipe);
  ASSERT_EQ(status, 0) << "python3 with PIL (run scripts/install-deps): " << out;
  // Red, green, blue, alpha per pixel, the top row first.
  EXPECT_EQ(out,
            "BMP RGBA (3, 2)\n"
            "2080f0ff 20202020 ff000080\n"
            "30201000 ffffffff 03020104\n");
}

}  // namespace
