#pragma once
// Recording a session: the screen codec frames exactly as they crossed the link, each with its
// time, in a file that plays back pixel for pixel. All numbers in the file are big-endian.
//
//   header   "TVREC1", 2 zero bytes, u16 version 1, 1 zero byte, the role byte (1 host, 0 viewer),
//            u64 unix seconds of the start, u16 name length n (at most 128), n bytes of the name
//   records  to the end of the file: u32 milliseconds since the start (4,294,967,295 when
//            larger), u8 1 for a self-contained frame else 0, u32 payload length L, L bytes

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-base/fd.hpp"

namespace tavrik_session::recording {

inline constexpr std::string_view kMagic = "TVREC1";
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kLongestName = 128;
inline constexpr std::size_t kHeaderSize = 22;  // before the name
inline constexpr std::size_t kRecordHead = 9;

// Which end wrote the recording: the host records the frames it sent, the viewer those it received.
enum class Role : std::uint8_t {
  Viewer = 0,
  Host = 1,
};

// One recording being written, by one thread. Writes go through an 8 KiB buffer; a payload as
// large as the buffer or larger goes to the file in one write of its own.
class Recorder {
 public:
  using Clock = std::chrono::steady_clock;

  // Creates the file's folder when missing, then creates or replaces the file and writes the
  // header. `peer_name` is the other end's announced name; its first 128 bytes are kept.
  static std::expected<Recorder, std::string> create(const std::filesystem::path& path, Role role,
                                                     std::string_view peer_name);

  Recorder(Recorder&&) noexcept = default;
  Recorder& operator=(Recorder&&) noexcept = default;
  // Writes out what is still buffered (a failure there goes unreported: call finish to hear of
  // it) and closes the file.
  ~Recorder();

  // Appends one record stamped with the time since creation. After a failure the caller stops
  // recording: the file stays as far as it got, unless no whole picture had reached it, in which
  // case it is removed (the error says so), so that nothing empty is left under its name.
  std::expected<void, std::string> frame(std::span<const std::uint8_t> payload, bool self_contained);
  // The same with the time given.
  std::expected<void, std::string> frame_at(std::span<const std::uint8_t> payload, bool self_contained,
                                            Clock::time_point now);

  // Writes out what is buffered and closes the file, reporting what could not be written (also a
  // failure of an earlier frame). Nothing can be recorded afterwards.
  std::expected<void, std::string> finish();

  const std::filesystem::path& path() const { return path_; }
  Clock::time_point origin() const { return origin_; }
  std::uint64_t frames() const { return frames_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  static constexpr std::size_t kBuffer = 8192;

  Recorder(std::filesystem::path path, tavrik_base::Fd fd);
  std::expected<void, std::string> put(std::span<const std::uint8_t> data);
  std::expected<void, std::string> flush();
  std::expected<void, std::string> write_out(std::span<const std::uint8_t> data);
  std::string not_written(const std::string& why) const;
  // Records the first failure; a file that holds no whole picture yet is removed.
  std::unexpected<std::string> fail(const std::string& why);
  bool remove_own_file() const;

  std::filesystem::path path_;
  tavrik_base::Fd fd_;
  std::vector<std::uint8_t> buffer_;
  std::optional<std::string> failure_;  // the first write that failed
  std::uint64_t put_ = 0;                // bytes handed to put, the header included
  std::uint64_t written_ = 0;            // bytes the file took
  std::uint64_t first_picture_end_ = 0;  // where the first record ends; 0 before one was put
  // The file this recorder made, so that removing it can never take another in its place (or a
  // device such as /dev/full).
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  bool regular_ = false;
  Clock::time_point origin_;
  std::uint64_t frames_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace tavrik_session::recording
