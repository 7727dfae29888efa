#pragma once
// Writes a decoded picture to a bitmap file: 32 bits a pixel with bit-field masks, rows bottom-up,
// each pixel's four bytes (blue, green, red, alpha) copied as they are.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "tavrik-base/os_error.hpp"

namespace tavrik_session::picture {

// The largest file a bitmap's 32-bit size fields can describe.
inline constexpr std::uint64_t kLargestBitmap = 0xFFFF'FFFF;

// The whole file for a width × height picture whose rows of width × 4 bytes follow each other in
// `pixels` (bytes beyond them are ignored); the error text when there is nothing to save, too
// few bytes, or a file too large to describe.
std::expected<std::vector<std::uint8_t>, std::string> bitmap_bytes(std::span<const std::uint8_t> pixels,
                                                                   std::uint32_t width, std::uint32_t height);

// Builds the file in memory and saves it with `save_whole_file`. Errors: "cannot create {path}:
// {err}", "cannot write {path}: {err}".
std::expected<void, std::string> write_bitmap(const std::filesystem::path& path, std::span<const std::uint8_t> pixels,
                                              std::uint32_t width, std::uint32_t height);

// Why a file was not saved.
struct SaveFailure {
  bool created = false;  // the new file was made; writing or naming it failed
  tavrik_base::OsError error;
};

// Saves `bytes` as the whole file at `path` (the file its symbolic links end at): written into a
// new file beside it, which takes the name only once every byte is in, so a failure (a full disk)
// leaves what was under the name before, or nothing, never a cut-off file. The new file's
// permission bits are 0666 less the process's mask. A device or a pipe at `path` is written in
// place, as there is nothing there a failure could cut short.
std::expected<void, SaveFailure> save_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace tavrik_session::picture
