// The parts of `tavrik probe` that need no capturer: its options, the picture comparison and
// the bitmap writer.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "tavrik-base/bytes.hpp"
#include "tavrik-cli/option_table.hpp"
#include "tavrik-cli/probe.hpp"

namespace tavrik {
namespace {

using namespace tavrik::options;
using R = ProbeOptions;

const Option<R> kProbeOptions[] = {
    {"--seconds", SetU64<R>{&R::seconds, "seconds must be a number"}, "--seconds needs a value"},
    {"--fps", SetU32<R>{&R::fps, "fps must be a number"}, "--fps needs a value"},
    {"--display", SetOptional<R>{&R::display}, "--display needs a value"},
    {"--save", SetOptional<R>{&R::save}, "--save needs a value"},
    {"--no-codec", SetFlag<R>{&R::codec, false}},
    {"--no-verify", SetFlag<R>{&R::verify, false}},
};

}  // namespace

std::expected<ProbeOptions, CommandError> parse_probe_options(Words words) {
  ProbeOptions options;
  auto read = read_options<R>(words, kProbeOptions, options, refuse_every_word<R>("unknown option `{}`"));
  if (!read) return std::unexpected(read.error());
  if (options.fps == 0) return std::unexpected(CommandError{"fps must be at least 1"});
  options.verify = options.verify && options.codec;
  return options;
}

bool surfaces_match(std::span<const std::uint8_t> surface, std::span<const std::uint8_t> frame,
                    std::uint64_t stride, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t row = std::uint64_t{width} * 4;
  if (surface.size() < row * height) return false;
  for (std::uint64_t r = 0; r < height; ++r) {
    const std::uint64_t start = r * stride;
    if (start > frame.size() || frame.size() - start < row) return false;
    if (std::memcmp(surface.data() + r * row, frame.data() + start, row) != 0) return false;
  }
  return true;
}

std::expected<void, tavrik_base::OsError> write_bmp(const std::string& path, std::span<const std::uint8_t> pixels,
                                                    std::uint64_t stride, std::uint32_t width, std::uint32_t height) {
  constexpr std::uint32_t kHeader = 54;
  const std::uint64_t data_size = std::uint64_t{width} * 4 * height;
  if (data_size > std::numeric_limits<std::uint32_t>::max() - kHeader ||
      width > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
      height > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(tavrik_base::OsError::message("the picture is too large for a bitmap"));
  }

  std::vector<std::uint8_t> file(kHeader + data_size);
  std::uint8_t* h = file.data();
  h[0] = 'B';
  h[1] = 'M';
  tavrik_base::store_le32(h + 2, static_cast<std::uint32_t>(kHeader + data_size));
  tavrik_base::store_le32(h + 6, 0);
  tavrik_base::store_le32(h + 10, kHeader);
  tavrik_base::store_le32(h + 14, 40);
  tavrik_base::store_le32(h + 18, width);
  tavrik_base::store_le32(h + 22, static_cast<std::uint32_t>(-static_cast<std::int32_t>(height)));  // top-down
  tavrik_base::store_le16(h + 26, 1);
  tavrik_base::store_le16(h + 28, 32);
  tavrik_base::store_le32(h + 30, 0);
  tavrik_base::store_le32(h + 34, static_cast<std::uint32_t>(data_size));
  tavrik_base::store_le32(h + 38, 2835);
  tavrik_base::store_le32(h + 42, 2835);
  tavrik_base::store_le32(h + 46, 0);
  tavrik_base::store_le32(h + 50, 0);

  std::uint8_t* out = file.data() + kHeader;
  for (std::uint64_t r = 0; r < height; ++r) {
    const std::uint8_t* in = pixels.data() + r * stride;
    for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = 0xFF;
    }
  }

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(tavrik_base::OsError::from_errno());
  std::span<const std::uint8_t> rest(file);
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto error = n < 0 ? tavrik_base::OsError::from_errno() : tavrik_base::OsError::from_code(EIO);
      ::close(fd);
      return std::unexpected(error);
    }
    rest = rest.subspan(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(tavrik_base::OsError::from_errno());
  return {};
}

}  // namespace tavrik
