#pragma once
// A bounds-checked little-endian cursor over one codec frame; every read names its field, and that
// name is what a Truncated error shows.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "tavrik-codec/error.hpp"

namespace tavrik_codec::wire {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // On failure the position stays where it was.
  std::expected<std::uint8_t, CodecError> u8(std::string_view what);
  std::expected<std::uint16_t, CodecError> u16(std::string_view what);
  std::expected<std::uint32_t, CodecError> u32(std::string_view what);
  // The next `count` bytes, borrowed from the frame.
  std::expected<std::span<const std::uint8_t>, CodecError> bytes(std::uint64_t count, std::string_view what);

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }
  std::size_t length() const { return bytes_.size(); }

 private:
  std::expected<const std::uint8_t*, CodecError> take(std::uint64_t count, std::string_view what);

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace tavrik_codec::wire
