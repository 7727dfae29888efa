#include "tavrik-session/picture/bitmap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "state/files.hpp"
#include "tavrik-base/bytes.hpp"
#include "tavrik-base/fd.hpp"
#include "tavrik-base/os_error.hpp"
#include "tavrik-base/text.hpp"

namespace tavrik_session::picture {

namespace {

constexpr std::uint32_t kHeaderSize = 122;  // 14-byte file header and a 108-byte version 4 information header
constexpr std::uint32_t kInfoSize = 108;
constexpr std::uint32_t kPixelsPerMetre = 2835;  // 72 dots per inch
constexpr std::uint32_t kWindowsColourSpace = 0x57696E20;

// The process's file-creation mask, read without setting it: umask(2) can only be asked by
// changing it, and another thread creating a file meanwhile would get the changed one.
mode_t creation_mask() {
  auto status = state::read_bytes(std::filesystem::path("/proc/self/status"));
  if (status) {
    std::optional<mode_t> mask;
    tavrik_base::for_each_line(*status, [&](std::size_t, std::string_view line) {
      if (!line.starts_with("Umask:")) return;
      auto digits = tavrik_base::trim(line.substr(6));
      mode_t value = 0;
      if (std::from_chars(digits.data(), digits.data() + digits.size(), value, 8).ec == std::errc()) mask = value & 0777;
    });
    if (mask) return *mask;
  }
  return 022;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> bitmap_bytes(std::span<const std::uint8_t> pixels,
                                                                   std::uint32_t width, std::uint32_t height) {
  if (height == 0) return std::unexpected("there is nothing to save yet");
  // In 64 bits: the largest pictures the codec allows need more than 32.
  const std::uint64_t row = std::uint64_t{width} * 4, size = row * height;
  if (kHeaderSize + size > kLargestBitmap) {
    return std::unexpected(fmt::format("a {}x{} picture is too large for a bitmap file, which holds at most 4 GiB",
                                       width, height));
  }
  if (pixels.size() < size) return std::unexpected("the surface is smaller than its own dimensions");

  std::vector<std::uint8_t> file(kHeaderSize + size);
  std::uint8_t* h = file.data();
  h[0] = 'B';
  h[1] = 'M';
  tavrik_base::store_le32(h + 2, static_cast<std::uint32_t>(kHeaderSize + size));
  tavrik_base::store_le32(h + 10, kHeaderSize);
  tavrik_base::store_le32(h + 14, kInfoSize);
  tavrik_base::store_le32(h + 18, width);
  tavrik_base::store_le32(h + 22, height);  // positive: the rows run from the bottom up
  tavrik_base::store_le16(h + 26, 1);       // planes
  tavrik_base::store_le16(h + 28, 32);      // bits per pixel
  tavrik_base::store_le32(h + 30, 3);       // bit-field compression: the masks below say where each colour is
  tavrik_base::store_le32(h + 34, static_cast<std::uint32_t>(size));
  tavrik_base::store_le32(h + 38, kPixelsPerMetre);
  tavrik_base::store_le32(h + 42, kPixelsPerMetre);
  tavrik_base::store_le32(h + 54, 0x00FF0000);  // red
  tavrik_base::store_le32(h + 58, 0x0000FF00);  // green
  tavrik_base::store_le32(h + 62, 0x000000FF);  // blue
  tavrik_base::store_le32(h + 66, 0xFF000000);  // alpha
  tavrik_base::store_le32(h + 70, kWindowsColourSpace);
  // Palette counts, end points and gammas stay zero.
  std::uint8_t* out = h + kHeaderSize;
  if (size > 0) {  // a picture with no columns has no rows to copy (and perhaps no buffer at all)
    for (std::uint32_t r = height; r-- > 0; out += row) std::memcpy(out, pixels.data() + r * row, row);
  }
  return file;
}

std::expected<void, std::string> write_bitmap(const std::filesystem::path& path, std::span<const std::uint8_t> pixels,
                                              std::uint32_t width, std::uint32_t height) {
  auto file = bitmap_bytes(pixels, width, height);
  if (!file) return std::unexpected(std::move(file.error()));
  auto saved = save_whole_file(path, *file);
  if (!saved) {
    return std::unexpected(
        fmt::format("cannot {} {}: {}", saved.error().created ? "write" : "create", path.string(), saved.error().error.text()));
  }
  return {};
}

std::expected<void, SaveFailure> save_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  using tavrik_base::OsError;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::filesystem::path target = state::write_target(path);
  struct stat info {};
  const bool there = ::stat(target.c_str(), &info) == 0;
  if (there && S_ISDIR(info.st_mode)) return std::unexpected(SaveFailure{false, OsError::from_code(EISDIR)});
  if (there && !S_ISREG(info.st_mode)) {
    tavrik_base::Fd fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd) return std::unexpected(SaveFailure{false, OsError::from_errno()});
    if (auto written = state::write_all(fd.get(), text); !written) return std::unexpected(SaveFailure{true, written.error()});
    // A failing close can be the only sign that the bytes never arrived (an interrupted one has
    // closed it all the same).
    if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(SaveFailure{true, OsError::from_errno()});
    return {};
  }

  auto temp = state::create_temp_beside(target);
  if (!temp) return std::unexpected(SaveFailure{false, temp.error()});
  // Until it has its name the file is only ours (0600); then it is as a new file would be. Not
  // flushed to disk: a picture is megabytes, saved once, and waiting for the disk would add its
  // whole write-back to every save.
  const auto failed = [](OsError error) { return std::unexpected(SaveFailure{true, std::move(error)}); };
  if (::fchmod(temp->fd(), 0666 & ~creation_mask()) != 0) return failed(OsError::from_errno());
  if (auto written = state::write_all(temp->fd(), text); !written) return failed(written.error());
  if (auto placed = state::put_in_place(*temp, target); !placed) return failed(placed.error());
  return {};
}

}  // namespace tavrik_session::picture
