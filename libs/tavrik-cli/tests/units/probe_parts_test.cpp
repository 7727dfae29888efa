/*
 * Tests for the probe's frame helpers: surfaces_match, which compares a tightly packed surface
 * with a strided frame; write_bmp, which saves a frame as a 32-bit BMP; and probe_deadline, which
 * turns a second count into a time point. picture builds a strided frame whose pixel bytes count
 * up and whose row padding is 0xEE, and packed strips that padding. A correct comparison must
 * therefore treat the two as equal. TempDir makes a fresh directory under /tmp for each file test
 * and removes it afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tavrik-base/bytes.hpp"
#include "probe.hpp"

namespace tavrik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A picture of width × height pixels whose pixel bytes count up, rows `stride` bytes apart and the
// bytes between rows set to 0xEE.
Bytes picture(std::uint32_t width, std::uint32_t height, std::uint64_t stride) {
  // Every byte starts as 0xEE, so whatever the pixel loop skips stays marked as padding; stride
  // must be at least width × 4. The uint8 counter wraps after 255.
  Bytes bytes(stride * height, 0xEE);
  std::uint8_t next = 0;
  for (std::uint32_t r = 0; r < height; ++r) {
    for (std::uint32_t i = 0; i < width * 4; ++i) bytes[r * stride + i] = next++;
  }
  return bytes;
}

// Copies the first width × 4 bytes of each row, giving width × 4 × height bytes with no padding.
Bytes packed(const Bytes& frame, std::uint32_t width, std::uint32_t height, std::uint64_t stride) {
  Bytes out;
  for (std::uint32_t r = 0; r < height; ++r) {
    out.insert(out.end(), frame.begin() + r * stride, frame.begin() + r * stride + width * 4);
  }
  return out;
}

TEST(SurfacesMatch, ComparesRowsAndIgnoresStridePadding) {
  const Bytes frame = picture(3, 2, 16);  // 12 bytes of pixels, 4 of padding per row
  const Bytes surface = packed(frame, 3, 2, 16);
  Bytes changed = surface;
  // Row 1 starts at byte 12 of the packed surface, so byte 13 is the second byte of its first
  // pixel.
  changed[13] ^= 1;
  Bytes longer = surface;
  longer.push_back(0);

  struct Case {
    const char* what;
    Bytes surface;
    Bytes frame;
    std::uint64_t stride;
    std::uint32_t height;
    bool match;
  };
  // Only the first width × 4 × height surface bytes are compared, so extra bytes at the end still
  // match. The frame needs (height − 1) × stride + width × 4 bytes: 28 here, and 27 is too short.
  const Case cases[] = {
      {"equal pictures", surface, frame, 16, 2, true},
      {"one byte differs in the second row", changed, frame, 16, 2, false},
      {"a surface shorter than the picture", Bytes(surface.begin(), surface.end() - 1), frame, 16, 2, false},
      {"a longer surface still matches", longer, frame, 16, 2, true},
      {"a frame too short for its last row", surface, Bytes(frame.begin(), frame.begin() + 16 + 11), 16, 2, false},
      {"the last row may end without padding", surface, Bytes(frame.begin(), frame.begin() + 16 + 12), 16, 2, true},
      {"height 0 always matches", Bytes{}, Bytes{}, 16, 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(surfaces_match(c.surface, c.frame, c.stride, 3, c.height), c.match) << c.what;

  Bytes padded = frame;
  padded[12] = 0x00;  // a padding byte, not a pixel
  EXPECT_TRUE(surfaces_match(surface, padded, 16, 3, 2));
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so name then holds the path of the directory it
    // created.
    char name[] = "/tmp/tavrik-cli-bmp-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

using WriteBmp = TempDir;

TEST_F(WriteBmp, HeaderRowsAndOpaqueAlpha) {
  const Bytes frame = picture(3, 2, 16);
  // The umask is fixed at 022 so the mode check at the end is predictable; it stays set for the
  // rest of the process.
  const std::string path = (dir_ / "small.bmp").string();
  ::umask(022);
  ASSERT_TRUE(write_bmp(path, frame, 16, 3, 2));

  std::ifstream in(path, std::ios::binary);
  const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A 54-byte header (a 14-byte file header and a 40-byte info header) is followed by 3 × 4 × 2
  // pixel bytes. 32-bit rows need no padding.
  ASSERT_EQ(file.size(), 54u + 3 * 4 * 2);
  const std::uint8_t* h = file.data();
  EXPECT_EQ(h[0], 'B');
  EXPECT_EQ(h[1], 'M');
  struct Field {
    std::size_t offset;
    std::uint32_t value;
  };
  // The standard BMP header fields, in order: file size 78, reserved 0, pixel offset 54, info size
  // 40, width 3, then height −2, which stores the rows top-down. After that come no compression,
  // an image size of 24, 2835 pixels per metre on each axis, and no colour table.
  const Field fields[] = {{2, 54 + 24}, {6, 0}, {10, 54}, {14, 40}, {18, 3}, {22, static_cast<std::uint32_t>(-2)},
                          {30, 0},      {34, 24}, {38, 2835}, {42, 2835}, {46, 0}, {50, 0}};
  for (const auto& [offset, value] : fields) EXPECT_EQ(tavrik_base::load_le32(h + offset), value) << offset;
  EXPECT_EQ(tavrik_base::load_le16(h + 26), 1);
  EXPECT_EQ(tavrik_base::load_le16(h + 28), 32);

  // Top row first, each pixel's first three bytes kept, the fourth forced to 0xFF.
  for (std::uint32_t r = 0; r < 2; ++r) {
    // Each row in the file is 12 bytes, while each source row is 16 bytes apart.
    for (std::uint32_t i = 0; i < 12; ++i) {
      const std::uint8_t expected = (i % 4 == 3) ? 0xFF : frame[r * 16 + i];
      EXPECT_EQ(file[54 + r * 12 + i], expected) << "row " << r << " byte " << i;
    }
  }

  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);  // 0666 less the umask
}

TEST_F(WriteBmp, TruncatesAnOlderFileAndReportsTheSystemsError) {
  const std::string path = (dir_ / "again.bmp").string();
  { std::ofstream(path) << std::string(1000, 'x'); }
  // 1 × 1 pixel: a 54-byte header plus 4 bytes gives 58, far below the 1000 bytes already in the
  // file.
  const Bytes frame = picture(1, 1, 4);
  ASSERT_TRUE(write_bmp(path, frame, 4, 1, 1));
  EXPECT_EQ(std::filesystem::file_size(path), 58u);

  auto missing = write_bmp((dir_ / "no-such-folder" / "x.bmp").string(), frame, 4, 1, 1);
  ASSERT_FALSE(missing);
  // The failure text is the system's errno message followed by its number.
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavrik

namespace tavrik {
namespace {

TEST(ProbeDeadline, WholeSecondsAfterTheStartOrTheEndOfTime) {
  using Clock = std::chrono::steady_clock;
  // probe_deadline adds whole seconds to the start, so 0 gives the start itself.
  const auto start = Clock::now();
  EXPECT_EQ(probe_deadline(start, 0), start);
  EXPECT_EQ(probe_deadline(start, 5), start + std::chrono::seconds(5));
  // A huge number of seconds must not wrap around into the past.
  EXPECT_EQ(probe_deadline(start, UINT64_MAX), Clock::time_point::max());
  // Huge counts such as 2^62 and UINT64_MAX saturate at the clock's maximum, while 2^32 seconds
  // still lands after the start.
  EXPECT_EQ(probe_deadline(start, 1ull << 62), Clock::time_point::max());
  EXPECT_GT(probe_deadline(start, 1ull << 32), start);
}

}  // namespace
}  // namespace tavrik
