// `tavrik list`, `tavrik input` and `tavrik probe` against the null backend.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "spawn.hpp"

namespace tavrik::testing {
namespace {

// The list and input commands each have a golden file. Each command is run bare and again with
// trailing words. Both runs must print exactly the golden text, with status 0 and nothing on
// standard error, so words after these commands are ignored rather than refused.
TEST(Diagnostics, ListAndInputMatchTheirGoldens) {
  const std::pair<const char*, const char*> cases[] = {{"list", "/list.txt"}, {"input", "/input.txt"}};
  for (const auto& [command, golden] : cases) {
    const std::string expected = read_file(std::string(CLI_GOLDEN_DIR) + golden);
    // Stops an empty golden text, from a missing or unreadable file, from letting an empty output
    // pass as a match.
    ASSERT_FALSE(expected.empty());
    // Trailing words include one starting with "--", so even option-like words after these
    // commands are passed over.
    for (const auto& args : {std::vector<std::string>{command}, std::vector<std::string>{command, "extra", "--words"}}) {
      Result ran = run_tavrik(args);
      EXPECT_EQ(ran.status, 0) << command;
      EXPECT_EQ(ran.out, expected) << command;
      EXPECT_EQ(ran.err, "") << command;
    }
  }
}

}  // namespace
}  // namespace tavrik::testing

namespace tavrik::testing {
namespace {

// Only text followed by a newline becomes a line, and a trailing fragment without one is dropped:
// "a\n\nb\n" gives {"a", "", "b"}, while "x" with no newline gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The report aligns its values at column 23: in "  lossless check       passed", the two spaces,
// the 14-character label and 7 padding spaces put "passed" at index 23. The first line starting
// with two spaces and the label is parsed from there. std::stoull skips leading blanks and stops
// at the first non-digit, and it throws if no digits follow.
std::optional<std::uint64_t> counter(const std::vector<std::string>& lines, const std::string& label) {
  for (const auto& line : lines) {
    if (line.starts_with("  " + label) && line.size() > 23) return std::stoull(line.substr(23));
  }
  return std::nullopt;
}

// Each probe test gets a fresh temporary folder, which is removed with everything in it
// afterwards.
class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X's in place, so the template must be a writable array and not a
    // string literal.
    char name[] = "/tmp/tavrik-probe-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Runs a one-second probe that saves a bitmap. It checks the report's first lines, headings and
// counters, then has a separate Python checker read the bitmap.
TEST_F(Probe, OneSecondEndToEndWithABitmapAnotherProgramCanRead) {
  const std::string bmp = (dir_ / "probe.bmp").string();
  const auto started = std::chrono::steady_clock::now();
  Result ran = run_tavrik({"probe", "--seconds", "1", "--save", bmp});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  // The time is taken outside the child, so at least one second shows that the probe really ran
  // for its length.
  EXPECT_GE(took, std::chrono::seconds(1));

  const auto lines = lines_of(ran.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "probing null on null:display:0 for 1s at up to 60 fps");
  EXPECT_EQ(lines[1], "");
  for (const char* heading : {"THROUGHPUT", "LATENCY, capture to consumer", "SCREEN CODEC", "CONTENT"}) {
    EXPECT_TRUE(has_line(lines, heading)) << heading;
  }
  EXPECT_TRUE(has_line(lines, "  lossless check       passed on every frame")) << ran.out;
  EXPECT_FALSE(has_line(lines, "  no frames were delivered, so there is nothing to measure"));
  const auto delivered = counter(lines, "frames delivered");
  ASSERT_TRUE(delivered);
  EXPECT_GT(*delivered, 0u);
  // Frames delivered to the consumer can never outnumber the frames captured.
  EXPECT_LE(*delivered, *counter(lines, "frames captured"));
  // The save message is the last line, after a blank one, so the bitmap is written only after the
  // whole report.
  EXPECT_EQ(lines.back(), "  wrote " + bmp + ", 1920x1080");
  EXPECT_EQ(lines[lines.size() - 2], "");

  // 1920 × 1080 pixels at 4 bytes each is 8,294,400 bytes. Adding the 14-byte BMP file header and
  // the 40-byte info header gives 8,294,454, with no row padding at 4 bytes per pixel.
  ASSERT_EQ(std::filesystem::file_size(bmp), 8'294'454u);
  Result check = run(PYTHON3, Launch{.args = {CLI_CHECK_BMP, bmp}});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "ok\n") << check.err;
}

// Every case runs a zero-second probe. SCREEN CODEC appears unless --no-codec is given, and the
// lossless line appears only when the codec runs without --no-verify. The last case puts
// --no-codec first to show that option order does not matter.
TEST_F(Probe, CodecSectionsFollowTheOptions) {
  struct Case {
    std::vector<std::string> args;
    bool codec;
    bool lossless;
  };
  const Case cases[] = {
      {{"probe", "--seconds", "0"}, true, true},
      {{"probe", "--seconds", "0", "--no-verify"}, true, false},
      {{"probe", "--seconds", "0", "--no-codec"}, false, false},
      {{"probe", "--no-codec", "--seconds", "0", "--no-verify"}, false, false},
  };
  for (const auto& c : cases) {
    Result ran = run_tavrik(c.args);
    ASSERT_EQ(ran.status, 0) << ran.err;
    const auto lines = lines_of(ran.out);
    EXPECT_EQ(lines.front(), "probing null on null:display:0 for 0s at up to 60 fps");
    // The last argument is printed to tell which case failed.
    EXPECT_EQ(has_line(lines, "SCREEN CODEC"), c.codec) << c.args.back();
    EXPECT_EQ(has_line(lines, "  lossless check       passed on every frame"), c.lossless) << c.args.back();
    EXPECT_TRUE(has_line(lines, "  delivered per second 0.0"));  // zero seconds, no division by zero
    EXPECT_TRUE(has_line(lines, "CONTENT"));
  }
}

// An unknown display is refused before the opening "probing" line. A bitmap path that cannot be
// written fails only after the report has been printed in full.
TEST_F(Probe, RefusalsBeforeAndAfterCapturing) {
  Result unknown = run_tavrik({"probe", "--display", "nothing-like-it"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: no display with id `nothing-like-it`\n");
  EXPECT_EQ(unknown.out, "");  // refused before the "probing" line

  // A bitmap that cannot be written fails the command after the whole report.
  const std::string nowhere = (dir_ / "missing" / "x.bmp").string();
  Result unwritable = run_tavrik({"probe", "--seconds", "1", "--save", nowhere});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, "error: " + nowhere + " could not be written: No such file or directory (os error 2)\n");
  const auto lines = lines_of(unwritable.out);
  ASSERT_FALSE(lines.empty());
  // No "wrote" line follows: the report ends at its raw pixel volume line.
  EXPECT_TRUE(lines.back().starts_with("  raw pixel volume")) << lines.back();
}

}  // namespace
}  // namespace tavrik::testing
