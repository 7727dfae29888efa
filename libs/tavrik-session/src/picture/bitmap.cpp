#include "tavrik-session/picture/bitmap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "state/files.hpp"
#include "tavrik-base/bytes.hpp"
#include "tavrik-base/fd.hpp"
#include "tavrik-base/os_error.hpp"

namespace tavrik_session::picture {

namespace {

constexpr std::uint32_t kHeaderSize = 122;  // 14-byte file header and a 108-byte version 4 information header
constexpr std::uint32_t kInfoSize = 108;
constexpr std::uint32_t kPixelsPerMetre = 2835;  // 72 dots per inch
constexpr std::uint32_t kWindowsColourSpace = 0x57696E20;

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
  tavrik_base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(fmt::format("cannot create {}: {}", path.string(), tavrik_base::OsError::from_errno().text()));
  auto failed = [&](const tavrik_base::OsError& e) {
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), e.text()));
  };
  if (auto written = state::write_all(fd.get(), {reinterpret_cast<const char*>(file->data()), file->size()}); !written) {
    return failed(written.error());
  }
  // A failing close can be the only sign that the bytes never reached the file (an interrupted
  // one has closed it all the same).
  if (::close(fd.release()) != 0 && errno != EINTR) return failed(tavrik_base::OsError::from_errno());
  return {};
}

}  // namespace tavrik_session::picture
