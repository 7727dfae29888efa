/*
 * Writes a recording: a header with the role, start time and peer name, then one record per frame
 * holding a millisecond stamp, a self-contained flag, the payload length and the payload. Bytes
 * gather in buffer_ until the buffer would overflow, until finish or until destruction. The first
 * error stays in failure_, and every later call returns it. If that error comes before the first
 * frame is wholly on disk, the file is removed, as long as the path still names that file.
 */
#include "tavrik-session/recording/recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "state/files.hpp"
#include "tavrik-base/bytes.hpp"
#include "tavrik-base/os_error.hpp"

namespace tavrik_session::recording {

namespace {

// A clock set before the epoch gives 0 rather than a wrapped value.
std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Clamped to 32 bits: a negative span gives 0, and from about 49.7 days on every stamp reads
// 0xFFFFFFFF.
std::uint32_t stamp(Recorder::Clock::duration since_origin) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_origin).count();
  if (millis < 0) return 0;
  return millis > 0xFFFF'FFFF ? 0xFFFF'FFFF : static_cast<std::uint32_t>(millis);
}

}  // namespace

Recorder::Recorder(std::filesystem::path path, tavrik_base::Fd fd)
    : path_(std::move(path)), fd_(std::move(fd)), origin_(Clock::now()) {
  buffer_.reserve(kBuffer);
}

std::expected<Recorder, std::string> Recorder::create(const std::filesystem::path& path, Role role,
                                                      std::string_view peer_name) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // 0777 before the process's mask
    if (ec) return std::unexpected(fmt::format("{} could not be created: {}", folder.string(), tavrik_base::os_error_text(ec.value())));
  }
  tavrik_base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    return std::unexpected(fmt::format("{} could not be written: {}", path.string(), tavrik_base::OsError::from_errno().text()));
  }

  const std::string_view name = peer_name.substr(0, kLongestName);  // a cut may fall inside a character
  std::vector<std::uint8_t> header;
  header.reserve(kHeaderSize + name.size());
  // The header is big-endian: magic, a zero 16-bit field, the version, a zero byte, the role, the
  // start seconds in 64 bits, then the name's 16-bit length and its bytes.
  tavrik_base::put_text(header, kMagic);
  tavrik_base::put_be16(header, 0);
  tavrik_base::put_be16(header, kVersion);
  tavrik_base::put_u8(header, 0);
  tavrik_base::put_u8(header, static_cast<std::uint8_t>(role));
  tavrik_base::put_be64(header, unix_seconds_now());
  tavrik_base::put_be16(header, static_cast<std::uint16_t>(name.size()));
  tavrik_base::put_text(header, name);

  Recorder recorder(path, std::move(fd));
  // Device and inode let remove_own_file tell whether the path still names this file; if fstat
  // fails, they stay at their initial values.
  struct stat made {};
  if (::fstat(recorder.fd_.get(), &made) == 0) {
    recorder.device_ = made.st_dev;
    recorder.inode_ = made.st_ino;
    recorder.regular_ = S_ISREG(made.st_mode);
  }
  if (auto put = recorder.put(header); !put) return std::unexpected(std::move(put.error()));
  // Frame stamps count from the moment the header is put, not from when the file was opened.
  recorder.origin_ = Clock::now();
  return recorder;
}

Recorder::~Recorder() {
  if (fd_ && !failure_) (void)flush();
}

std::expected<void, std::string> Recorder::frame(std::span<const std::uint8_t> payload, bool self_contained) {
  return frame_at(payload, self_contained, Clock::now());
}

std::expected<void, std::string> Recorder::frame_at(std::span<const std::uint8_t> payload, bool self_contained,
                                                    Clock::time_point now) {
  if (failure_) return std::unexpected(*failure_);
  if (!fd_) return std::unexpected(not_written("the recording was already finished"));
  std::uint8_t head[kRecordHead];
  tavrik_base::store_be32(head, stamp(now - origin_));
  head[4] = self_contained ? 1 : 0;
  tavrik_base::store_be32(head + 5, static_cast<std::uint32_t>(payload.size()));
  // This is measured before the puts, which advance put_. With put_ at 40 and a 1000-byte payload,
  // the first picture ends at byte 40 + kRecordHead + 1000, and fail compares that with written_.
  if (frames_ == 0) first_picture_end_ = put_ + kRecordHead + payload.size();
  if (auto put_head = put(head); !put_head) return put_head;
  if (auto put_payload = put(payload); !put_payload) return put_payload;
  ++frames_;
  bytes_ += payload.size();
  return {};
}

std::expected<void, std::string> Recorder::finish() {
  if (failure_) {
    fd_.reset();
    return std::unexpected(*failure_);
  }
  if (!fd_) return {};
  if (auto flushed = flush(); !flushed) {
    fd_.reset();
    return flushed;
  }
  // release hands the descriptor to close, so Fd does not close it a second time; an EINTR from
  // close is not reported as a failure.
  if (::close(fd_.release()) != 0 && errno != EINTR) {
    // A failing close can be the only sign that buffered bytes never reached the disk.
    return fail(tavrik_base::OsError::from_errno().text());
  }
  return {};
}

std::expected<void, std::string> Recorder::put(std::span<const std::uint8_t> data) {
  if (buffer_.size() + data.size() > kBuffer) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  put_ += data.size();
  // Bytes keep their order: data that does not fit flushes the buffer first. So data of kBuffer
  // bytes or more, written directly, always finds the buffer empty and never overtakes buffered
  // bytes.
  if (data.size() >= kBuffer) return write_out(data);
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  return {};
}

std::expected<void, std::string> Recorder::flush() {
  if (buffer_.empty()) return {};
  auto written = write_out(buffer_);
  buffer_.clear();
  return written;
}

std::expected<void, std::string> Recorder::write_out(std::span<const std::uint8_t> data) {
  auto written = state::write_all(fd_.get(), {reinterpret_cast<const char*>(data.data()), data.size()});
  if (!written) return fail(written.error().text());
  written_ += data.size();
  return {};
}

// Only the first failure is recorded and later reasons are dropped. The file is removed when no
// frame has begun, or when the first one is not yet wholly written.
std::unexpected<std::string> Recorder::fail(const std::string& why) {
  if (!failure_) {
    failure_ = not_written(why);
    // A file without a single whole picture is no recording: nothing empty stays under its name.
    if ((first_picture_end_ == 0 || written_ < first_picture_end_) && remove_own_file()) {
      *failure_ += "; it held no picture yet, so it was removed";
    }
  }
  return std::unexpected(*failure_);
}

bool Recorder::remove_own_file() const {
  struct stat there {};
  // lstat does not follow a link, so a link or another file now at the path has a different device
  // or inode and is left alone. A file that was not regular when opened is never removed.
  if (!regular_ || ::lstat(path_.c_str(), &there) != 0) return false;
  if (there.st_dev != device_ || there.st_ino != inode_) return false;
  return ::unlink(path_.c_str()) == 0;
}

std::string Recorder::not_written(const std::string& why) const {
  return fmt::format("{} could not be written: {}", path_.string(), why);
}

}  // namespace tavrik_session::recording
