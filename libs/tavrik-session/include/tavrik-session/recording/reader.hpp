#pragma once
// Reading a recording back: the header, then the records one by one until the first that cannot
// be read whole. Every byte comes from a file someone may have cut short or made up, so nothing is
// allocated for a payload before its bytes have arrived.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-base/fd.hpp"
#include "tavrik-base/os_error.hpp"
#include "tavrik-session/recording/recorder.hpp"

namespace tavrik_session::recording {

// The longest payload a reader takes; a longer length field ends the reading.
inline constexpr std::uint32_t kLargestPayload = 64 * 1024 * 1024;
// The text of a file that ends in the middle of something.
inline constexpr std::string_view kEndedEarly = "unexpected end of file";

// Bytes of a recording, read through an 8 KiB buffer from a file, or straight from memory.
class Stream {
 public:
  // "{path} could not be read: {error}" when the file cannot be opened.
  static std::expected<Stream, std::string> open(const std::filesystem::path& path);
  static Stream over(std::span<const std::uint8_t> bytes);

  // Up to out.size() bytes; 0 only at the end.
  std::expected<std::size_t, tavrik_base::OsError> read_some(std::span<std::uint8_t> out);

  // How many bytes have been read so far.
  std::uint64_t position() const { return position_; }
  // The whole length, when it is known before the end is reached: a regular file's size when it
  // was opened, or the length of the memory.
  std::optional<std::uint64_t> size() const { return size_; }

 private:
  static constexpr std::size_t kBuffer = 8192;
  Stream() = default;

  tavrik_base::Fd fd_;
  std::vector<std::uint8_t> buffer_;
  std::span<const std::uint8_t> pending_;  // what is buffered (or the rest of the memory) and not yet read
  std::uint64_t position_ = 0;
  std::optional<std::uint64_t> size_;
};

// Fills `out` completely, or gives "{path} ended sooner than a recording can: {error}".
std::expected<void, std::string> read_exact(Stream& stream, std::span<std::uint8_t> out, std::string_view path);
// One two-byte field, through read_exact.
std::expected<std::array<std::uint8_t, 2>, std::string> read_array(Stream& stream, std::string_view path);

struct Header {
  std::uint16_t version = kVersion;
  std::uint8_t role = 0;           // bit 0: made by the machine whose screen it shows
  std::uint64_t started = 0;       // unix seconds
  std::string name;                // the other end's, invalid UTF-8 replaced
  bool made_by_host() const { return (role & 1) != 0; }
};

// The header: formats 0 and 1 are read. The error texts name the file by `path`:
// "{path} is not a Tavrik recording: it does not begin the way one does",
// "{path} was written by a newer version of Tavrik (format {version}, this one understands 1)",
// "{path} has an impossible name length", or the ended-sooner text of read_exact.
std::expected<Header, std::string> read_header(Stream& stream, std::string_view path);

struct Record {
  std::uint32_t millis = 0;  // since the recording began
  std::uint8_t flag = 0;
  std::vector<std::uint8_t> payload;  // one codec frame
  bool self_contained() const { return flag != 0; }
};

// Why the records stopped coming.
struct RecordsEnd {
  enum class Kind : std::uint8_t {
    Clean = 0,       // the file ends where a record ends
    CutShort = 1,    // the file ends inside a record, in its head or its payload
    TooLong = 2,     // a record's length field is beyond kLargestPayload
    Unreadable = 3,  // a read failed
  };
  Kind kind = Kind::Clean;
  // The bytes after the last whole record: all that were read of a record cut short; the rest of
  // the file from a record that is too long, as far as the file's size is known.
  std::uint64_t left_over = 0;
  std::uint32_t length = 0;  // TooLong: what its length field says
  std::string error;         // Unreadable: the system's text

  friend bool operator==(const RecordsEnd&, const RecordsEnd&) = default;
};

// The next record read whole, or why there is none.
std::expected<Record, RecordsEnd> read_record(Stream& stream);

// The next record read whole; nothing at the end of the file, and equally for a record cut short,
// one longer than kLargestPayload or a read that failed.
std::optional<Record> next_record(Stream& stream);

}  // namespace tavrik_session::recording
