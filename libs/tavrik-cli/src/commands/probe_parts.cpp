// The parts of `tavrik probe` that need no capturer: its options, the picture comparison and
// the bitmap writer.

#include <cstring>

#include <fmt/format.h>

#include "bitmap.hpp"
#include "option_table.hpp"
#include "options.hpp"
#include "probe.hpp"

namespace tavrik {
namespace {

using namespace tavrik::options;
using R = ProbeOptions;

// Whatever is wrong with the word, the rate it may be.
constexpr std::string_view kProbeFps = "fps must be a number from {2} to {3}";

// A table of options read by read_options. The two --no- flags set their field to false. --fps is
// bounded by kSlowestFps and kFastestFps and shares its message with the parse failure.
const Option<R> kProbeOptions[] = {
    {"--seconds", SetU64<R>{&R::seconds, "seconds must be a number"}, "--seconds needs a value"},
    {"--fps", SetU32<R>{&R::fps, kProbeFps, Bounds{kSlowestFps, kFastestFps, kProbeFps}}, "--fps needs a value"},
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
  // Verification compares decoded output, so --no-codec also turns verification off.
  options.verify = options.verify && options.codec;
  return options;
}

// The surface holds rows packed at width × 4 bytes, while the frame's rows step by `stride`. If
// either is too short for the picture, the result is false rather than a read past the end.
bool surfaces_match(std::span<const std::uint8_t> surface, std::span<const std::uint8_t> frame,
                    std::uint64_t stride, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t row = std::uint64_t{width} * 4;
  if (surface.size() < row * height) return false;
  for (std::uint64_t r = 0; r < height; ++r) {
    const std::uint64_t start = r * stride;
    // Checking `start > size` first keeps the subtraction from wrapping. For example, with stride
    // 8192, width 1920 and a frame of 8192 × 1080 bytes, every row's 7680 bytes fit.
    if (start > frame.size() || frame.size() - start < row) return false;
    if (std::memcmp(surface.data() + r * row, frame.data() + start, row) != 0) return false;
  }
  return true;
}

std::expected<void, tavrik_base::OsError> write_bmp(const std::string& path, std::span<const std::uint8_t> pixels,
                                                    std::uint64_t stride, std::uint32_t width, std::uint32_t height) {
  // Capture rows run top-down and are written fully opaque, unlike a recording's kept frame, which
  // keeps its alpha bytes as decoded.
  auto file = bitmap::file_bytes(pixels, stride, width, height, bitmap::Rows::TopDown, bitmap::Alpha::Opaque);
  if (!file) return std::unexpected(tavrik_base::OsError::message("the picture is too large for a bitmap"));
  return bitmap::write_file(path, *file);
}

}  // namespace tavrik
