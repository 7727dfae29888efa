#pragma once
// `tavrik probe`: the capture path measured end to end, and the pieces of it that stand alone.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "tavrik-base/os_error.hpp"
#include "tavrik-cli/commands.hpp"

namespace tavrik {

struct ProbeOptions {
  std::uint64_t seconds = 5;
  std::uint32_t fps = 60;
  std::optional<std::string> display;  // none: the primary display
  std::optional<std::string> save;     // none: no bitmap
  bool codec = true;                   // encode, decode and compare every frame
  bool verify = true;                  // the byte-for-byte comparison (never without codec)

  friend bool operator==(const ProbeOptions&, const ProbeOptions&) = default;
};

std::expected<ProbeOptions, CommandError> parse_probe_options(Words words);

// Whether the decoded surface (rows of width × 4 bytes, no gaps) holds the same pixels as the
// captured frame (rows `stride` bytes apart). A surface or frame too short for a row differs;
// zero rows always match.
bool surfaces_match(std::span<const std::uint8_t> surface, std::span<const std::uint8_t> frame,
                    std::uint64_t stride, std::uint32_t width, std::uint32_t height);

// Writes a 32-bit top-down bitmap with a 54-byte header: each pixel's first three bytes as they
// are, then 0xFF. The caller guarantees `height` rows `stride` bytes apart of at least width × 4
// bytes each. The file is created (mode 0666 less the umask) or truncated.
std::expected<void, tavrik_base::OsError> write_bmp(const std::string& path, std::span<const std::uint8_t> pixels,
                                                    std::uint64_t stride, std::uint32_t width, std::uint32_t height);

}  // namespace tavrik
