#include "bitmap.hpp"

#include <cstring>
#include <limits>

#include "tavrik-base/bytes.hpp"
#include "tavrik-session/picture/bitmap.hpp"

namespace tavrik::bitmap {

std::optional<std::vector<std::uint8_t>> file_bytes(std::span<const std::uint8_t> pixels, std::uint64_t stride,
                                                    std::uint32_t width, std::uint32_t height, Rows rows, Alpha alpha) {
  const std::uint64_t row = std::uint64_t{width} * 4;
  const std::uint64_t data_size = row * height;
  constexpr auto kLargestSide = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (data_size > std::numeric_limits<std::uint32_t>::max() - kHeaderSize || width > kLargestSide ||
      height > kLargestSide) {
    return std::nullopt;
  }

  std::vector<std::uint8_t> file(kHeaderSize + data_size);
  std::uint8_t* h = file.data();
  h[0] = 'B';
  h[1] = 'M';
  tavrik_base::store_le32(h + 2, static_cast<std::uint32_t>(kHeaderSize + data_size));
  tavrik_base::store_le32(h + 10, kHeaderSize);
  tavrik_base::store_le32(h + 14, 40);  // the information header's size
  tavrik_base::store_le32(h + 18, width);
  // A negative height says the rows run from the top down.
  const auto signed_height = static_cast<std::int32_t>(height);
  tavrik_base::store_le32(h + 22, static_cast<std::uint32_t>(rows == Rows::TopDown ? -signed_height : signed_height));
  tavrik_base::store_le16(h + 26, 1);   // planes
  tavrik_base::store_le16(h + 28, 32);  // bits per pixel
  tavrik_base::store_le32(h + 34, static_cast<std::uint32_t>(data_size));
  tavrik_base::store_le32(h + 38, 2835);  // 72 dots per inch, both ways
  tavrik_base::store_le32(h + 42, 2835);
  // Compression, colours used and important colours stay 0.

  // A picture with no columns has no rows to copy (and perhaps no buffer at all).
  std::uint8_t* out = file.data() + kHeaderSize;
  for (std::uint64_t r = 0; row > 0 && r < height; ++r, out += row) {
    const std::uint64_t source = rows == Rows::TopDown ? r : height - 1 - r;
    std::memcpy(out, pixels.data() + source * stride, row);
    if (alpha == Alpha::Opaque) {
      for (std::uint64_t x = 3; x < row; x += 4) out[x] = 0xFF;
    }
  }
  return file;
}

std::expected<void, tavrik_base::OsError> write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto saved = tavrik_session::picture::save_whole_file(path, bytes);
  if (!saved) return std::unexpected(std::move(saved.error().error));
  return {};
}

}  // namespace tavrik::bitmap
