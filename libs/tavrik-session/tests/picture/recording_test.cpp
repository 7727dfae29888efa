/*
 * Tests the Recorder that writes recording files and the reader functions that parse them back, on
 * files in a scratch folder. Each file is a 22-byte header holding the name, then records of a
 * 9-byte head (big-endian milliseconds, a flag byte, a big-endian length) followed by the payload.
 * Recorder buffers small records and flushes on finish or when dropped, and a write error sticks
 * once it happens. Reading opens a Stream from a path or over bytes in memory, calls read_header
 * first, then takes records with next_record or read_record until they end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "picture_test_util.hpp"
#include "support/file_size_limit.hpp"
#include "tavrik-base/bytes.hpp"
#include "tavrik-session/recording/reader.hpp"
#include "tavrik-session/recording/recorder.hpp"

namespace {

using namespace std::chrono_literals;
using picture_test::read_file;
using picture_test::TempDir;
using tavrik_session::recording::Recorder;
using tavrik_session::recording::Role;
using tavrik_session::recording::Stream;
using Bytes = std::vector<std::uint8_t>;

// The string_view is built with an explicit length wherever a literal holds zero bytes, so they
// are not cut off at the first one.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Whole seconds since the Unix epoch, used to bracket the start time the header records.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(Recorder, HeaderHoldsTheRoleTheStartAndTheFirst128BytesOfTheName) {
  TempDir dir;
  // 127 'x', then the two bytes of é at byte offsets 127 and 128, then 71 'y': 200 bytes, so a cut
  // at 128 bytes splits the character and the stored name ends on its first byte.
  const std::string long_name = std::string(127, 'x') + "\xC3\xA9" + std::string(71, 'y');  // é across byte 128
  const struct {
    const char* what;
    Role role;
    std::string name;
    std::string stored;
  } cases[] = {
      {"nine bytes", Role::Host, "anna-desk", "anna-desk"},
      {"empty", Role::Viewer, "", ""},
      {"200 bytes", Role::Host, long_name, long_name.substr(0, 128)},
  };
  for (const auto& c : cases) {
    const auto path = dir / c.what;
    // The clock may tick during create, so the header's start is only checked to lie between these
    // two readings.
    const std::uint64_t before = unix_now();
    auto recorder = Recorder::create(path, c.role, c.name);
    ASSERT_TRUE(recorder) << recorder.error();
    ASSERT_TRUE(recorder->finish());
    const std::uint64_t after = unix_now();

    const Bytes file = read_file(path);
    // 8 bytes of magic, 2 of version, a zero byte, the role byte, 8 bytes of start time and 2 of
    // name length make the 22 fixed bytes.
    ASSERT_EQ(file.size(), 22 + c.stored.size()) << c.what;  // and the first record would start here
    // The magic "TVREC1" padded with zeros, version 1 in big-endian order, then a zero byte.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 11), bytes_of(std::string_view("TVREC1\0\0\0\1\0", 11))) << c.what;
    EXPECT_EQ(file[11], static_cast<std::uint8_t>(c.role)) << c.what;
    const std::uint64_t start = tavrik_base::load_be64(file.data() + 12);
    EXPECT_TRUE(start >= before && start <= after) << c.what;
    // The stored length is of the name after the cut, so 128 for the 200-byte name.
    EXPECT_EQ(tavrik_base::load_be16(file.data() + 20), c.stored.size()) << c.what;
    EXPECT_EQ(Bytes(file.begin() + 22, file.end()), bytes_of(c.stored)) << c.what;
  }
}

// Small records share the buffer, one as large as the buffer goes straight to the file, and the
// order of bytes on disk is the order they were given in.
TEST(Recorder, RecordsReadBackInOrderWithTheirTimes) {
  TempDir dir;
  // Neither folder exists yet; create makes both.
  const auto path = dir / "a" / "b" / "session.tvrec";  // folders made as needed
  auto recorder = Recorder::create(path, Role::Viewer, "host");
  ASSERT_TRUE(recorder) << recorder.error();
  // Frame times are taken as offsets from this origin and stored as whole milliseconds.
  const auto origin = recorder->origin();
  struct Sent {
    Bytes payload;
    bool self_contained;
    std::chrono::steady_clock::duration at;
    std::uint32_t millis;
  };
  // Times truncate: 1,500 µs gives 1 ms and 2 s plus 999 µs gives 2,000. 49 days is 4,233,600,000
  // ms, under 2^32; 50 days is 4,320,000,000 and is stored as the largest 32-bit value.
  const std::vector<Sent> sent = {
      {Bytes(100, 1), true, 0ms, 0},
      {Bytes(8191, 2), false, 1'500us, 1},      // fills the buffer past its room: written out first
      {Bytes(8192, 3), false, 2s, 2000},         // the buffer's size: straight to the file
      {Bytes(), false, 2s + 999us, 2000},        // an empty payload is a record all the same
      {Bytes(20'000, 4), true, 24h * 49, 4'233'600'000},
      {Bytes(5, 5), false, 24h * 50, 0xFFFF'FFFF},  // 50 days do not fit in 32 bits of milliseconds
  };
  for (const Sent& s : sent) ASSERT_TRUE(recorder->frame_at(s.payload, s.self_contained, origin + s.at));
  EXPECT_EQ(recorder->frames(), sent.size());
  // Only payload bytes are counted, not headers or record heads.
  EXPECT_EQ(recorder->bytes(), 100u + 8191 + 8192 + 20'000 + 5);
  ASSERT_TRUE(recorder->finish());
  EXPECT_FALSE(recorder->frame(Bytes(1), false));  // finished for good

  auto stream = Stream::open(path);
  ASSERT_TRUE(stream) << stream.error();
  auto header = tavrik_session::recording::read_header(*stream, path.string());
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->name, "host");
  // The recorder was created as a Viewer, so the role bit reads as not made by the host.
  EXPECT_FALSE(header->made_by_host());
  for (const Sent& s : sent) {
    auto record = tavrik_session::recording::next_record(*stream);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->payload, s.payload);
    EXPECT_EQ(record->self_contained(), s.self_contained);
    EXPECT_EQ(record->millis, s.millis);
  }
  EXPECT_FALSE(tavrik_session::recording::next_record(*stream));

  // Dropped without finish, a recorder still writes out what it buffered.
  {
    // Leaving this block destroys the recorder without finish; the flushed file must hold the
    // header, one 9-byte record head and the 30 payload bytes.
    auto dropped = Recorder::create(dir / "dropped.tvrec", Role::Host, "");
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->frame(Bytes(30), true));
  }
  EXPECT_EQ(read_file(dir / "dropped.tvrec").size(), 22u + 9 + 30);
}

// A recording that cannot be finished says so, instead of losing its last frames quietly.
TEST(Recorder, AFailedFinalFlushIsReported) {
  // Errors name the path, the system's message and its error number.
  const std::string full = "/dev/full could not be written: No space left on device (os error 28)";
  auto small = Recorder::create("/dev/full", Role::Host, "peer");
  ASSERT_TRUE(small) << small.error();
  // Ten bytes fit in the buffer, so nothing touches the device until finish flushes.
  ASSERT_TRUE(small->frame(Bytes(10), true));  // still in the buffer
  auto finished = small->finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), full);

  auto large = Recorder::create("/dev/full", Role::Host, "peer");
  ASSERT_TRUE(large) << large.error();
  // Ten thousand bytes exceed the buffer and are written at once, so the frame call itself fails.
  auto frame = large->frame(Bytes(10'000), true);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), full);
  // After one failure every later frame and finish gives back the same error.
  EXPECT_EQ(large->frame(Bytes(1), false).error(), full);  // the caller stops; so does the recorder
  EXPECT_EQ(large->finish().error(), full);
}

// A recording whose disk fills before one whole picture is in it is no recording: the file goes,
// and the error says so. Once a picture is in, the file stays as far as it got.
TEST(Recorder, ADiskThatFillsBeforeAPictureIsInLeavesNothingUnderTheName) {
  TempDir dir;
  struct Row {
    const char* name;
    rlim_t room;  // bytes a file may hold
    std::vector<std::size_t> pictures;
    bool kept;
  };
  // The 26 bytes of header and name alone pass a 16-byte room, and 20,000 bytes pass 4,096, so
  // neither file ever holds a whole picture. With 12,288 bytes, the header and two records of
  // 5,009 bytes (10,044 in all) fit before the limit is hit.
  const Row rows[] = {
      {"a large first picture", 4096, {20'000}, false},  // written past the buffer, straight to the file
      {"a small first picture", 16, {100}, false},        // waits in the buffer with the header until the end
      {"full later", 12'288, {5'000, 5'000, 5'000, 5'000}, true},
  };
  for (const auto& row : rows) {
    const auto path = dir / row.name;
    std::string error;
    {
      tavrik_session::testing::FileSizeLimit limit(row.room);
      auto recorder = Recorder::create(path, Role::Viewer, "host");
      ASSERT_TRUE(recorder) << recorder.error();
      for (std::size_t size : row.pictures) {
        // The first refused frame ends the row, and its error is kept to compare with finish.
        if (auto put = recorder->frame(Bytes(size, 7), true); !put) {
          error = put.error();
          break;
        }
      }
      if (auto finished = recorder->finish(); !finished) {
        // Finish either reports the same error the frame did or is the first to hit the limit.
        EXPECT_TRUE(error.empty() || finished.error() == error) << row.name;
        error = finished.error();
      }
    }
    const std::string cause = path.string() + " could not be written: File too large (os error 27)";
    // Only a file removed for holding no picture gets the extra clause.
    EXPECT_EQ(error, row.kept ? cause : cause + "; it held no picture yet, so it was removed") << row.name;
    EXPECT_EQ(std::filesystem::exists(path), row.kept) << row.name;
    if (row.kept) {
      // The kept file stops exactly at the limit, so a partly written record remains at its end.
      EXPECT_EQ(read_file(path).size(), row.room) << row.name;  // as far as it got
    }
  }
}

TEST(Recorder, FoldersAndFilesThatCannotBeMade) {
  TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  // A plain file stands where a folder must be created.
  auto folder = Recorder::create(dir / "file" / "sub" / "r.tvrec", Role::Host, "");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), (dir / "file" / "sub").string() + " could not be created: Not a directory (os error 20)");
  std::filesystem::create_directory(dir / "folder");
  // The path names an existing folder, so making the folders works and opening it as a file fails.
  auto file = Recorder::create(dir / "folder", Role::Host, "");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), (dir / "folder").string() + " could not be written: Is a directory (os error 21)");
}

// ---- reading ----

Bytes header_bytes(std::uint16_t version, std::uint8_t role, std::uint16_t name_length, std::string_view name) {
  // Builds a header field by field, with the name length given apart from the name so tests can
  // make them disagree.
  Bytes b = bytes_of(std::string_view("TVREC1\0\0", 8));
  tavrik_base::put_be16(b, version);
  // The zero byte between the version and the role.
  b.push_back(0);
  b.push_back(role);
  // A fixed start time, checked against every header that reads.
  tavrik_base::put_be64(b, 1'700'000'000);
  tavrik_base::put_be16(b, name_length);
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

TEST(RecordingReader, HeaderTable) {
  const std::string p = "r.tvrec";
  const std::string ended = "r.tvrec ended sooner than a recording can: unexpected end of file";
  Bytes other_magic = header_bytes(1, 1, 0, "");
  // Byte 7 is the last padding byte of the magic; any value but zero there is refused.
  other_magic[7] = 1;
  // The length says five bytes but only three follow, so reading runs out.
  Bytes cut_name = header_bytes(1, 1, 5, "abc");
  const struct {
    const char* what;
    Bytes file;
    std::string error;  // empty: read, with this name and role bit
    std::string name;
    bool by_host;
  } cases[] = {
      {"empty file", {}, ended, "", false},
      {"seven bytes", bytes_of(std::string_view("TVREC1\0", 7)), ended, "", false},
      {"other magic", bytes_of(std::string_view("TVREC2\0\0\0\1", 10)), "r.tvrec is not a Tavrik recording: it does not begin the way one does", "", false},
      {"no zero after the magic", other_magic, "r.tvrec is not a Tavrik recording: it does not begin the way one does", "", false},
      {"version 2", header_bytes(2, 1, 0, ""), "r.tvrec was written by a newer version of Tavrik (format 2, this one understands 1)", "", false},
      {"version 0", header_bytes(0, 0, 4, "view"), "", "view", false},
      {"role bit 0 only", header_bytes(1, 0xFF, 0, ""), "", "", true},
      {"name of 128", header_bytes(1, 1, 128, std::string(128, 'n')), "", std::string(128, 'n'), true},
      {"name of 129", header_bytes(1, 1, 129, std::string(129, 'n')), "r.tvrec has an impossible name length", "", false},
      {"name cut short", cut_name, ended, "", false},
      {"name cut inside a character", header_bytes(1, 1, 2, "a\xC3\xA9"), "", "a\xEF\xBF\xBD", true},
  };
  for (const auto& c : cases) {
    // The reader works the same over bytes in memory as over a file.
    auto stream = Stream::over(c.file);
    auto header = tavrik_session::recording::read_header(stream, p);
    if (!c.error.empty()) {
      ASSERT_FALSE(header) << c.what;
      EXPECT_EQ(header.error(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(header) << c.what << ": " << header.error();
    EXPECT_EQ(header->name, c.name) << c.what;
    EXPECT_EQ(header->made_by_host(), c.by_host) << c.what;
    EXPECT_EQ(header->started, 1'700'000'000u) << c.what;
  }

  // A missing file fails already when opened, before any read.
  auto missing = Stream::open("/nonexistent/r.tvrec");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "/nonexistent/r.tvrec could not be read: No such file or directory (os error 2)");
  // A folder opens, and the first read says what it is.
  auto folder = Stream::open("/");
  ASSERT_TRUE(folder) << folder.error();
  auto header = tavrik_session::recording::read_header(*folder, "/");
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error(), "/ ended sooner than a recording can: Is a directory (os error 21)");
}

// Reading stops at the first record that cannot be read whole, and says why and how much is left.
TEST(RecordingReader, RecordsStopAtTheFirstIncompleteOne) {
  using tavrik_session::recording::RecordsEnd;
  using Kind = RecordsEnd::Kind;
  // Builds one record byte by byte so that its length can disagree with its payload.
  auto record = [](std::uint32_t millis, std::uint8_t flag, std::uint32_t length, Bytes payload) {
    Bytes b;
    tavrik_base::put_be32(b, millis);
    b.push_back(flag);
    tavrik_base::put_be32(b, length);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  // Flag 2 is one the reader counts as self-contained.
  const Bytes good = record(7, 2, 3, {1, 2, 3});
  const struct {
    const char* what;
    Bytes tail;  // after one good record
    RecordsEnd end;
  } cases[] = {
      {"clean end", {}, {Kind::Clean, 0, 0, ""}},
      {"half a record head", Bytes(5, 0), {Kind::CutShort, 5, 0, ""}},
      {"payload cut short", record(8, 0, 4, {1, 2, 3}), {Kind::CutShort, 12, 0, ""}},
      {"a length over 64 MiB", record(8, 0, 64 * 1024 * 1024 + 1, Bytes(100, 9)),
       {Kind::TooLong, 109, 64 * 1024 * 1024 + 1, ""}},
      {"a made-up length of 64 MiB", record(8, 0, 64 * 1024 * 1024, Bytes(100, 9)), {Kind::CutShort, 109, 0, ""}},
  };
  for (const auto& c : cases) {
    Bytes file = header_bytes(1, 1, 0, "");
    file.insert(file.end(), good.begin(), good.end());
    file.insert(file.end(), c.tail.begin(), c.tail.end());
    auto stream = Stream::over(file);
    ASSERT_TRUE(tavrik_session::recording::read_header(stream, "r"));
    auto first = tavrik_session::recording::next_record(stream);
    ASSERT_TRUE(first) << c.what;
    EXPECT_EQ(first->millis, 7u);
    EXPECT_EQ(first->flag, 2);
    EXPECT_TRUE(first->self_contained());
    EXPECT_EQ(first->payload, (Bytes{1, 2, 3}));
    // Unlike next_record, read_record gives the reason records ended: its kind, the bytes left
    // after the last whole record, and for a length over the limit that length. A cut head leaves
    // 5, a three-byte payload under its 9-byte head leaves 12, and 100 bytes after a head leave
    // 109.
    auto rest = tavrik_session::recording::read_record(stream);
    ASSERT_FALSE(rest) << c.what;
    EXPECT_EQ(rest.error(), c.end) << c.what;
    // A length over 64 MiB is refused right after its 9-byte head is read, so the stream stops
    // there; every other end leaves it at the end of the file.
    EXPECT_EQ(stream.position(), c.end.kind == Kind::TooLong ? file.size() - c.tail.size() + 9 : file.size()) << c.what;
  }
}

}  // namespace
