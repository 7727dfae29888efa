#include "tavrik-session/recording/reader.hpp"

#include <fcntl.h>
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

// read_exact, with the failure's own text.
std::expected<void, std::string> fill(Stream& stream, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    auto got = stream.read_some(out);
    if (!got) return std::unexpected(got.error().text());
    if (*got == 0) return std::unexpected(std::string(kEndedEarly));
    out = out.subspan(*got);
  }
  return {};
}

}  // namespace

std::expected<Stream, std::string> Stream::open(const std::filesystem::path& path) {
  tavrik_base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("{} could not be read: {}", path.string(), tavrik_base::OsError::from_errno().text()));
  Stream stream;
  stream.fd_ = std::move(fd);
  stream.buffer_.resize(kBuffer);
  return stream;
}

Stream Stream::over(std::span<const std::uint8_t> bytes) {
  Stream stream;
  stream.pending_ = bytes;
  return stream;
}

std::expected<std::size_t, tavrik_base::OsError> Stream::read_some(std::span<std::uint8_t> out) {
  if (pending_.empty() && fd_) {
    // Large reads skip the buffer, as they would gain nothing from it.
    const bool direct = out.size() >= kBuffer;
    for (;;) {
      const ssize_t n = direct ? ::read(fd_.get(), out.data(), out.size()) : ::read(fd_.get(), buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(tavrik_base::OsError::from_errno());
      if (direct) return static_cast<std::size_t>(n);
      pending_ = std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n));
      break;
    }
  }
  const std::size_t n = std::min(out.size(), pending_.size());
  if (n == 0) return 0;  // the end (an empty span may have no memory behind it)
  std::memcpy(out.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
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
  if (std::memcmp(magic, kMagic.data(), kMagic.size()) != 0 || magic[6] != 0 || magic[7] != 0) {
    return std::unexpected(fmt::format("{} is not an Tavrik recording: it does not begin the way one does", path));
  }
  Header header;
  auto version = read_array(stream, path);
  if (!version) return std::unexpected(std::move(version.error()));
  header.version = tavrik_base::load_be16(version->data());
  if (header.version > kVersion) {
    return std::unexpected(fmt::format("{} was written by a newer version of Tavrik (format {}, this one understands {})",
                                       path, header.version, kVersion));
  }
  auto role = read_array(stream, path);  // a reserved byte, then the role
  if (!role) return std::unexpected(std::move(role.error()));
  header.role = (*role)[1];
  std::uint8_t started[8];
  if (auto read = read_exact(stream, started, path); !read) return std::unexpected(std::move(read.error()));
  header.started = tavrik_base::load_be64(started);
  auto length = read_array(stream, path);
  if (!length) return std::unexpected(std::move(length.error()));
  const std::uint16_t name_length = tavrik_base::load_be16(length->data());
  if (name_length > kLongestName) return std::unexpected(fmt::format("{} has an impossible name length", path));
  std::uint8_t name[kLongestName];
  if (auto read = read_exact(stream, std::span(name, name_length), path); !read) {
    return std::unexpected(std::move(read.error()));
  }
  header.name = tavrik_base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(name), name_length));
  return header;
}

std::optional<Record> next_record(Stream& stream) {
  std::uint8_t head[kRecordHead];
  if (!fill(stream, head)) return std::nullopt;
  Record record;
  record.millis = tavrik_base::load_be32(head);
  record.flag = head[4];
  const std::uint32_t length = tavrik_base::load_be32(head + 5);
  if (length > kLargestPayload) return std::nullopt;
  // A made-up length costs memory only as far as the file really goes.
  while (record.payload.size() < length) {
    const std::size_t have = record.payload.size();
    record.payload.resize(std::min<std::size_t>(length, std::max(kFirstPayloadStep, 2 * have)));
    if (!fill(stream, std::span(record.payload).subspan(have))) return std::nullopt;
  }
  return record;
}

}  // namespace tavrik_session::recording
