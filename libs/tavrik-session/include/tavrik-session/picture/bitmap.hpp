#pragma once
// Writes a decoded picture to a bitmap file: 32 bits a pixel with bit-field masks, rows bottom-up,
// each pixel's four bytes (blue, green, red, alpha) copied as they are.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tavrik_session::picture {

// The largest file a bitmap's 32-bit size fields can describe.
inline constexpr std::uint64_t kLargestBitmap = 0xFFFF'FFFF;

// The whole file for a width × height picture whose rows of width × 4 bytes follow each other in
// `pixels` (bytes beyond them are ignored); the error text when there is nothing to save, too
// few bytes, or a file too large to describe.
std::expected<std::vector<std::uint8_t>, std::string> bitmap_bytes(std::span<const std::uint8_t> pixels,
                                                                   std::uint32_t width, std::uint32_t height);

// Builds the file in memory and writes it with one call, creating or truncating the file
// (permission bits 0666 before the process's mask).
std::expected<void, std::string> write_bitmap(const std::filesystem::path& path, std::span<const std::uint8_t> pixels,
                                              std::uint32_t width, std::uint32_t height);

}  // namespace tavrik_session::picture
