// `tavrik play` on recordings made here with the recorder and the screen encoder, and on files
// that only look like recordings.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "spawn.hpp"
#include "tavrik-base/bytes.hpp"
#include "tavrik-codec/encoder.hpp"
#include "tavrik-session/recording/recorder.hpp"

namespace tavrik::testing {
namespace {

namespace fs = std::filesystem;
using tavrik_session::recording::Recorder;
using tavrik_session::recording::Role;
using Bytes = std::vector<std::uint8_t>;

// Six tiles of the encoder: a frame that changes one band of rows is not a key frame.
constexpr std::uint32_t kWidth = 192;
constexpr std::uint32_t kHeight = 128;

// A picture that differs from frame to frame: a gradient, and a band of 8 rows whose place is
// the frame's number.
Bytes picture(std::uint32_t width, std::uint32_t height, std::uint8_t number) {
  Bytes pixels(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = pixels.data() + (std::size_t{y} * width + x) * 4;
      const bool band = y / 8 == number;
      p[0] = static_cast<std::uint8_t>(x * 3);
      p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = band ? 0xF0 : 0x20;
      p[3] = static_cast<std::uint8_t>(0x40 + (x + y) % 16);  // kept as decoded, not made opaque
    }
  }
  return pixels;
}

struct Shot {
  std::uint32_t millis = 0;
  Bytes payload;
  bool self_contained = false;
};

// The codec frames of `count` pictures, `step` milliseconds apart: a key frame, then changes.
std::vector<Shot> shots(std::uint32_t width, std::uint32_t height, int count, std::uint32_t step) {
  tavrik_codec::encode::ScreenEncoder encoder;
  std::vector<Shot> out;
  for (int i = 0; i < count; ++i) {
    tavrik_pal::frame::Frame frame;
    frame.storage = tavrik_pal::frame::FrameStorage::Cpu{picture(width, height, static_cast<std::uint8_t>(i)),
                                                         std::uint64_t{width} * 4};
    frame.damage = tavrik_pal::frame::DamageSet::whole_frame();
    frame.area = {0, 0, width, height};
    frame.sequence = static_cast<std::uint64_t>(i) + 1;
    auto encoded = encoder.encode(frame);
    EXPECT_TRUE(encoded.has_value());
    out.push_back({static_cast<std::uint32_t>(i) * step, encoded->bytes, encoded->key_frame()});
  }
  return out;
}

std::size_t payload_bytes(const std::vector<Shot>& shots) {
  std::size_t sum = 0;
  for (const auto& s : shots) sum += s.payload.size();
  return sum;
}

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The header as the recorder writes it, with each field under the test's control.
Bytes header(std::uint16_t version, std::uint8_t role, std::uint16_t name_length, std::string_view name) {
  Bytes bytes{'T', 'V', 'R', 'E', 'C', '1', 0, 0};
  const auto put = [&](std::uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  put(version, 2);
  bytes.push_back(0);
  bytes.push_back(role);
  put(1'700'000'000, 8);
  put(name_length, 2);
  bytes.insert(bytes.end(), name.begin(), name.end());
  return bytes;
}

// One frame record, whatever its fields say.
Bytes record(std::uint32_t millis, std::uint8_t flag, std::uint32_t length, const Bytes& payload) {
  Bytes bytes(9);
  tavrik_base::store_be32(bytes.data(), millis);
  bytes[4] = flag;
  tavrik_base::store_be32(bytes.data() + 5, length);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::string header_block(const std::string& path, std::string_view made_by, std::string_view other_end,
                         int version = 1) {
  return fmt::format(
      "Recording\n\n"
      "  file           {}\n"
      "  made by        {}\n"
      "  the other end  {}\n"
      "  format         version {}\n\n",
      path, made_by, other_end, version);
}

class Play : public ::testing::Test {
 protected:
  Play() {
    std::string pattern = (fs::temp_directory_path() / "tavrik-play-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~Play() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  // A recording of `shots` made by the recorder itself.
  std::string recorded(std::string_view name, Role role, std::string_view peer, const std::vector<Shot>& shots) {
    const std::string file = path(name);
    auto recorder = Recorder::create(file, role, peer);
    EXPECT_TRUE(recorder.has_value());
    for (const auto& shot : shots) {
      EXPECT_TRUE(recorder->frame_at(shot.payload, shot.self_contained,
                                     recorder->origin() + std::chrono::milliseconds(shot.millis)));
    }
    EXPECT_TRUE(recorder->finish());
    return file;
  }

  Result play(std::vector<std::string> args) {
    args.insert(args.begin(), "play");
    return run_tavrik(std::move(args));
  }

  fs::path dir_;
};

TEST_F(Play, AWholeRecording) {
  const auto three = shots(kWidth, kHeight, 3, 500);
  const std::string file = recorded("host.tvrec", Role::Host, "their laptop", three);
  Result ran = play({file});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  const std::size_t bytes = payload_bytes(three);
  // On disk is the file, heads and all; the rate is the frames' own bytes.
  const std::uintmax_t on_disk = fs::file_size(file);
  ASSERT_GT(on_disk, bytes);
  EXPECT_EQ(ran.out, header_block(file, "the machine whose screen this is", "their laptop") +
                         fmt::format("  frames         3, of which 1 stand alone\n"
                                     "  screen         192x128\n"
                                     "  length         1.0 s\n"
                                     "  on disk        {} KB\n"
                                     "  average        3.0 frames a second, {:.0f} kbit/s\n"
                                     "  decoded        every frame, with nothing left over\n\n",
                                     on_disk / 1024, static_cast<float>(bytes) * 8.0f / 1000.0f / 1.0f));
}

// The frame --save writes: the last that decoded, or the first at or after --at; the bitmap holds
// the decoded bytes bottom-up, and another program reads the same picture from it.
TEST_F(Play, SavedFrames) {
  const std::string file = recorded("viewer.tvrec", Role::Viewer, "", shots(kWidth, kHeight, 3, 500));
  struct Row {
    std::vector<std::string> at;
    std::uint8_t frame;  // whose picture is written
  };
  const Row rows[] = {{{"--at", "0"}, 0}, {{"--at", "0.000"}, 0}, {{"--at", "0.4"}, 1}, {{"--at", "+1"}, 2}, {{}, 2}};
  for (const auto& row : rows) {
    const std::string bitmap = path("frame.bmp");
    std::vector<std::string> args{file, "--save", bitmap};
    args.insert(args.end(), row.at.begin(), row.at.end());
    Result ran = play(args);
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(ran.out.starts_with(header_block(file, "the machine that was watching", "not recorded")));
    EXPECT_TRUE(ran.out.ends_with(fmt::format("  wrote {}: 192x128\n\n", bitmap))) << ran.out;

    // The rows of the frame, bottom row first, after the 54-byte header.
    const Bytes pixels = picture(kWidth, kHeight, row.frame), bmp = read_bytes(bitmap);
    const std::size_t stride = std::size_t{kWidth} * 4;
    ASSERT_EQ(bmp.size(), 54 + pixels.size());
    for (std::size_t r = 0; r < kHeight; ++r) {
      ASSERT_TRUE(std::equal(pixels.begin() + (kHeight - 1 - r) * stride, pixels.begin() + (kHeight - r) * stride,
                             bmp.begin() + 54 + r * stride))
          << "frame " << int(row.frame) << " row " << r;
    }
  }
  // Another program reads the same picture from the last bitmap.
  const std::string raw = path("frame.raw");
  write_bytes(raw, picture(kWidth, kHeight, 2));
  Result checked = run(PYTHON3, Launch{.args = {CHECK_PLAY_BMP, path("frame.bmp"), raw, "192", "128"}});
  EXPECT_EQ(checked.out, "ok\n") << checked.err;

  // Nothing is stamped that late: the report stands, but there is no frame to write.
  Result late = play({file, "--save", path("late.bmp"), "--at", "1.5"});
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.err, "error: there was no frame to save\n");
  EXPECT_NE(late.out.find("  decoded        every frame, with nothing left over\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(path("late.bmp")));
}

// A 2x2 picture is 70 bytes: the header, then the second row, then the first.
TEST_F(Play, BitmapOfATinyPicture) {
  const std::string file = recorded("tiny.tvrec", Role::Host, "x", shots(2, 2, 1, 0));
  const std::string bitmap = path("tiny.bmp");
  Result ran = play({"--save", bitmap, file});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const Bytes bmp = read_bytes(bitmap);
  ASSERT_EQ(bmp.size(), 70u);
  const Bytes pixels = picture(2, 2, 0);
  EXPECT_EQ(Bytes(bmp.begin() + 54, bmp.begin() + 62), Bytes(pixels.begin() + 8, pixels.end()));
  EXPECT_EQ(Bytes(bmp.begin() + 62, bmp.end()), Bytes(pixels.begin(), pixels.begin() + 8));
}

// A file that stops inside a record, or at a record longer than any frame, is not whole: the
// frames before are reported and decoded, the bytes left over are counted, a frame can still be
// saved, and the command fails saying so.
TEST_F(Play, RecordingsThatStopEarly) {
  const auto two = shots(kWidth, kHeight, 2, 300);
  Bytes whole = header(1, 1, 4, "peer");
  for (const auto& s : two) {
    const Bytes r = record(s.millis, s.self_contained ? 1 : 0, static_cast<std::uint32_t>(s.payload.size()), s.payload);
    whole.insert(whole.end(), r.begin(), r.end());
  }
  const Bytes third = shots(kWidth, kHeight, 3, 300)[2].payload;
  const std::string cut = path("cut.tvrec");
  const std::string cut_short = "error: " + cut + " ends inside a record: ";
  struct Row {
    std::string name;
    Bytes tail;
    std::string left_over;
    std::string err;
  };
  const Row rows[] = {
      {"a record cut in its payload", record(900, 0, static_cast<std::uint32_t>(third.size()), Bytes(third.begin(), third.begin() + 5)),
       "14 bytes", cut_short + "14 bytes after its last whole frame are left over\n"},
      {"a record cut in its head", Bytes{0, 0, 3}, "3 bytes", cut_short + "3 bytes after its last whole frame are left over\n"},
      {"one byte after the last record", Bytes{7}, "1 byte", cut_short + "1 byte after its last whole frame are left over\n"},
      {"a length over 64 MiB", record(900, 0, 64 * 1024 * 1024 + 1, third), fmt::format("{} bytes", 9 + third.size()),
       fmt::format("error: {} holds a record of 67108865 bytes, more than any frame can be, so the {} bytes from it on "
                   "were not read\n",
                   cut, 9 + third.size())},
  };
  for (const auto& row : rows) {
    Bytes file = whole;
    file.insert(file.end(), row.tail.begin(), row.tail.end());
    write_bytes(cut, file);
    const std::string bitmap = path("cut.bmp");
    fs::remove(bitmap);
    Result ran = play({cut, "--save", bitmap});
    EXPECT_EQ(ran.status, 1) << row.name;
    EXPECT_EQ(ran.err, row.err) << row.name;
    EXPECT_NE(ran.out.find(fmt::format("  frames         2, of which 1 stand alone\n  screen         192x128\n"
                                       "  length         0.3 s\n  on disk        {} KB\n",
                                       file.size() / 1024)),
              std::string::npos)
        << row.name << ran.out;
    EXPECT_NE(ran.out.find("  decoded        every whole frame\n  left over      " + row.left_over +
                           " after the last whole frame\n\n  wrote " + bitmap),
              std::string::npos)
        << row.name << ran.out;
    EXPECT_TRUE(fs::exists(bitmap)) << row.name;
  }

  // The first 5000 bytes of a recording hold no whole frame: nothing decoded, yet not whole.
  write_bytes(cut, Bytes(whole.begin(), whole.begin() + 5000));
  Result head = play({cut});
  EXPECT_EQ(head.status, 1);
  EXPECT_EQ(head.out, header_block(cut, "the machine whose screen this is", "peer") +
                          "  frames         0, of which 0 stand alone\n"
                          "  length         0.0 s\n"
                          "  on disk        4 KB\n"
                          "  decoded        every whole frame\n"
                          "  left over      4974 bytes after the last whole frame\n\n");
  EXPECT_EQ(head.err, cut_short + "4974 bytes after its last whole frame are left over\n");
}

// Frames the decoder refuses: the first is named, all are counted, the bitmap is still written,
// and the command fails.
TEST_F(Play, ADamagedRecording) {
  auto frames = shots(kWidth, kHeight, 2, 1000);
  const Shot garbage{500, Bytes(40, 0xEE), false};
  frames.insert(frames.begin() + 1, {garbage, garbage});
  const std::string file = recorded("damaged.tvrec", Role::Host, "peer", frames);
  const std::string bitmap = path("damaged.bmp");
  Result ran = play({file, "--save", bitmap});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "error: this recording is damaged\n");
  EXPECT_EQ(ran.out.find("would not decode:"), ran.out.rfind("would not decode:"));  // only once
  EXPECT_NE(ran.out.find("\n  frame 2 would not decode: "), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("  frames         4, of which 1 stand alone\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("  decoded        2 frames would not decode\n\n  wrote "), std::string::npos) << ran.out;
  EXPECT_TRUE(fs::exists(bitmap));

  // One refused frame is one frame.
  auto one = shots(kWidth, kHeight, 1, 0);
  one.push_back(garbage);
  Result single = play({recorded("one.tvrec", Role::Host, "peer", one)});
  EXPECT_EQ(single.status, 1);
  EXPECT_NE(single.out.find("  decoded        1 frame would not decode\n"), std::string::npos) << single.out;
}

TEST_F(Play, FilesThatAreNotRecordingsOrHoldNoFrame) {
  const std::string name128(128, 'n');
  struct Row {
    std::string name;
    Bytes bytes;
    std::vector<std::string> more;
    int status;
    std::string out;  // "{path}" and "{header}" stand for the file and its header block
    std::string err;
  };
  const Row rows[] = {
      {"short", Bytes{'T', 'V', 'R'}, {}, 1, "",
       "error: {path} ended sooner than a recording can: unexpected end of file\n"},
      {"magic", Bytes{'T', 'V', 'R', 'E', 'C', '2', 0, 0, 0, 1}, {}, 1, "",
       "error: {path} is not a Tavrik recording: it does not begin the way one does\n"},
      {"newer", header(2, 1, 0, ""), {}, 1, "",
       "error: {path} was written by a newer version of Tavrik (format 2, this one understands 1)\n"},
      {"name 129", header(1, 1, 129, std::string(129, 'n')), {}, 1, "", "error: {path} has an impossible name length\n"},
      {"name cut", header(1, 1, 10, "abc"), {}, 1, "",
       "error: {path} ended sooner than a recording can: unexpected end of file\n"},
      {"no frames, format 0", header(0, 0, 128, name128), {}, 0,
       "{header}  frames         0, of which 0 stand alone\n  length         0.0 s\n  on disk        0 KB\n"
       "  decoded        every frame, with nothing left over\n\n",
       ""},
      {"no frame to save", header(1, 1, 0, ""), {"--save", path("x.bmp")}, 1, "",
       "error: there was no frame to save\n"},
  };
  for (const auto& row : rows) {
    const std::string file = path(row.name + ".tvrec");
    write_bytes(file, row.bytes);
    std::vector<std::string> args{file};
    args.insert(args.end(), row.more.begin(), row.more.end());
    Result ran = play(args);
    EXPECT_EQ(ran.status, row.status) << row.name;
    const std::string block = row.name == "no frames, format 0"
                                  ? header_block(file, "the machine that was watching", name128, 0)
                                  : std::string();
    auto expand = [&](std::string text) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"{path}", file}, {"{header}", block}}) {
        if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
      }
      return text;
    };
    EXPECT_EQ(ran.err, expand(row.err)) << row.name;
    if (row.status == 0) {
      EXPECT_EQ(ran.out, expand(row.out)) << row.name;
    }
  }
  EXPECT_FALSE(fs::exists(path("x.bmp")));

  // A folder is said to be one, not blamed for ending too soon.
  fs::create_directory(path("folder.tvrec"));
  Result folder = play({path("folder.tvrec")});
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err, "error: " + path("folder.tvrec") + " is a folder, not a recording\n");
  EXPECT_EQ(folder.out, "");
}

// A --save that names the recording, however spelled, is refused before anything is read or
// written: the recording stays as it was and still plays.
TEST_F(Play, ASaveThatNamesTheRecordingIsRefused) {
  const std::string file = recorded("r.tvrec", Role::Host, "peer", shots(kWidth, kHeight, 2, 500));
  const Bytes before = read_bytes(file);
  fs::create_directory(dir_ / "sub");
  fs::create_symlink(file, dir_ / "link.bmp");
  fs::create_symlink("../r.tvrec", dir_ / "sub" / "relative-link.bmp");
  fs::create_hard_link(file, dir_ / "hard.bmp");
  struct Row {
    std::string recording, save;  // as typed, in the recording's folder
  };
  const Row rows[] = {
      {"r.tvrec", "r.tvrec"},
      {"r.tvrec", "./r.tvrec"},
      {"r.tvrec", file},
      {file, "sub/../r.tvrec"},
      {"r.tvrec", "link.bmp"},
      {"link.bmp", "r.tvrec"},
      {"r.tvrec", "sub/relative-link.bmp"},
      {"r.tvrec", "hard.bmp"},
  };
  for (const auto& row : rows) {
    Result ran = run_tavrik(Launch{.args = {"play", row.recording, "--save", row.save}, .cwd = dir_.string()});
    EXPECT_EQ(ran.status, 1) << row.save;
    EXPECT_EQ(ran.err, fmt::format("error: --save {} would write the bitmap over the recording {}: give the bitmap a "
                                   "name of its own\n",
                                   row.save, row.recording))
        << row.save;
    EXPECT_EQ(ran.out, "") << row.save;
    EXPECT_EQ(read_bytes(file), before) << row.save;
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.bmp"));
  EXPECT_EQ(play({file}).status, 0);
}

// The other end's name is its own choice: it reaches the terminal escaped.
TEST_F(Play, TheOtherEndsNameIsEscaped) {
  const std::string file = recorded("named.tvrec", Role::Host, "evil\x1b[2J", {});
  Result ran = play({file});
  EXPECT_EQ(ran.status, 0);
  EXPECT_TRUE(ran.out.starts_with(header_block(file, "the machine whose screen this is", "\"evil\\u{1b}[2J\"")))
      << ran.out;
}

}  // namespace
}  // namespace tavrik::testing
