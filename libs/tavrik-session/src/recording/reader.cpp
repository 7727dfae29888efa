/*
 * Reads recording files: a Stream hands out bytes either from a file through its own buffer or
 * from a span in memory, read_header checks the fixed header, and read_record takes one record at
 * a time. The stream counts its position across both sources, so a failed record can say how many
 * of its bytes were consumed. Errors come back as text naming the path, except for records, whose
 * end is described by a RecordsEnd kind and a left-over count.
 */
#include "tavrik-session/recording/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tavrik-base/bytes.hpp"
#include "tavrik-base/utf8.hpp"

namespace tavrik_session::recording {

namespace {

// A payload's buffer starts at most this large and at most doubles ahead of the bytes that arrived.
constexpr std::size_t kFirstPayloadStep = 64 * 1024;

// Fills `out` completely (true), or stops at the end of the bytes (false).
std::expected<bool, tavrik_base::OsError> fill_or_end(Stream& stream, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto got = stream.read_some(out);
    if (!got) return std::unexpected(got.error());
    // Bytes already copied stay in place, and the stream's position has moved past them.
    if (*got == 0) return false;
    out = out.subspan(*got);
  }
  return true;
}

// read_exact, with the failure's own text.
std::expected<void, std::string> fill(Stream& stream, std::span<std::uint8_t> out) {
  auto filled = fill_or_end(stream, out);
  if (!filled) return std::unexpected(filled.error().text());
  if (!*filled) return std::unexpected(std::string(kEndedEarly));
  return {};
}

}  // namespace

std::expected<Stream, std::string> Stream::open(const std::filesystem::path& path) {
  tavrik_base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("{} could not be read: {}", path.string(), tavrik_base::OsError::from_errno().text()));
  Stream stream;
  struct stat info {};
  // The size is known only for a regular file; for anything else it stays unknown.
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) stream.size_ = static_cast<std::uint64_t>(info.st_size);
  stream.fd_ = std::move(fd);
  stream.buffer_.resize(kBuffer);
  return stream;
}

// The span is not owned: its bytes must outlive the stream, which returns 0 once they are used up.
Stream Stream::over(std::span<const std::uint8_t> bytes) {
  Stream stream;
  stream.pending_ = bytes;
  stream.size_ = bytes.size();
  return stream;
}

std::expected<std::size_t, tavrik_base::OsError> Stream::read_some(std::span<std::uint8_t> out) {
  // The file is read again only once the buffered bytes are used up.
  if (pending_.empty() && fd_) {
    // Large reads skip the buffer, as they would gain nothing from it.
    const bool direct = out.size() >= kBuffer;
    for (;;) {
      const ssize_t n = direct ? ::read(fd_.get(), out.data(), out.size()) : ::read(fd_.get(), buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(tavrik_base::OsError::from_errno());
      if (direct) {
        position_ += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
      }
      // A read of 0 leaves nothing pending, and the check below returns 0 as the end.
      pending_ = std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n));
      break;
    }
  }
  const std::size_t n = std::min(out.size(), pending_.size());
  if (n == 0) return 0;  // the end (an empty span may have no memory behind it)
  std::memcpy(out.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  position_ += n;
  return n;
}

std::expected<void, std::string> read_exact(Stream& stream, std::span<std::uint8_t> out, std::string_view path) {
  if (auto filled = fill(stream, out); !filled) {
    return std::unexpected(fmt::format("{} ended sooner than a recording can: {}", path, filled.error()));
  }
  return {};
}

std::expected<std::array<std::uint8_t, 2>, std::string> read_array(Stream& stream, std::string_view path) {
  std::array<std::uint8_t, 2> field{};
  if (auto read = read_exact(stream, field, path); !read) return std::unexpected(std::move(read.error()));
  return field;
}

std::expected<Header, std::string> read_header(Stream& stream, std::string_view path) {
  std::uint8_t magic[8];
  if (auto read = read_exact(stream, magic, path); !read) return std::unexpected(std::move(read.error()));
  // Bytes 6 and 7 of the eight must be zero as well as the magic matching.
  if (std::memcmp(magic, kMagic.data(), kMagic.size()) != 0 || magic[6] != 0 || magic[7] != 0) {
    return std::unexpected(fmt::format("{} is not a Tavrik recording: it does not begin the way one does", path));
  }
  Header header;
  auto version = read_array(stream, path);
  if (!version) return std::unexpected(std::move(version.error()));
  header.version = tavrik_base::load_be16(version->data());
  // Older formats are read; only a newer one is refused.
  if (header.version > kVersion) {
    return std::unexpected(fmt::format("{} was written by a newer version of Tavrik (format {}, this one understands {})",
                                       path, header.version, kVersion));
  }
  auto role = read_array(stream, path);  // a reserved byte, then the role
  if (!role) return std::unexpected(std::move(role.error()));
  // The first byte is reserved and ignored.
  header.role = (*role)[1];
  std::uint8_t started[8];
  if (auto read = read_exact(stream, started, path); !read) return std::unexpected(std::move(read.error()));
  header.started = tavrik_base::load_be64(started);
  auto length = read_array(stream, path);
  if (!length) return std::unexpected(std::move(length.error()));
  const std::uint16_t name_length = tavrik_base::load_be16(length->data());
  // Checked before reading, as the name goes into a fixed buffer of kLongestName bytes.
  if (name_length > kLongestName) return std::unexpected(fmt::format("{} has an impossible name length", path));
  std::uint8_t name[kLongestName];
  if (auto read = read_exact(stream, std::span(name, name_length), path); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // Invalid UTF-8 in the name is replaced, not refused.
  header.name = tavrik_base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(name), name_length));
  return header;
}

std::expected<Record, RecordsEnd> read_record(Stream& stream) {
  const std::uint64_t start = stream.position();
  // Where the bytes ran out or could not be read, after `start`.
  const auto stopped = [&](const tavrik_base::OsError* error) {
    RecordsEnd end;
    end.left_over = stream.position() - start;
    if (error != nullptr) {
      end.kind = RecordsEnd::Kind::Unreadable;
      end.error = error->text();
    } else {
      // No bytes of a new record means the records ended cleanly; 3 of its head bytes and then the
      // end gives CutShort with left_over 3.
      end.kind = end.left_over == 0 ? RecordsEnd::Kind::Clean : RecordsEnd::Kind::CutShort;
    }
    return std::unexpected(std::move(end));
  };

  std::uint8_t head[kRecordHead];
  auto filled = fill_or_end(stream, head);
  if (!filled) return stopped(&filled.error());
  if (!*filled) return stopped(nullptr);
  Record record;
  record.millis = tavrik_base::load_be32(head);
  record.flag = head[4];
  const std::uint32_t length = tavrik_base::load_be32(head + 5);
  if (length > kLargestPayload) {
    RecordsEnd end{RecordsEnd::Kind::TooLong, stream.position() - start, length, {}};
    // When the file's size is known, every byte from this record's start to the end of the file is
    // counted as left over.
    if (auto size = stream.size(); size && *size > start) end.left_over = *size - start;
    return std::unexpected(std::move(end));
  }
  // A made-up length costs memory only as far as the file really goes.
  while (record.payload.size() < length) {
    const std::size_t have = record.payload.size();
    record.payload.resize(std::min<std::size_t>(length, std::max(kFirstPayloadStep, 2 * have)));
    filled = fill_or_end(stream, std::span(record.payload).subspan(have));
    if (!filled) return stopped(&filled.error());
    if (!*filled) return stopped(nullptr);
  }
  return record;
}

// Why the records ended is discarded; only whether a record came is kept.
std::optional<Record> next_record(Stream& stream) {
  auto record = read_record(stream);
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace tavrik_session::recording
