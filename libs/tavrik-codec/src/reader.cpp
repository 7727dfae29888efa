/*
 * Every read goes through take, which checks the count against the bytes left before it moves the
 * position. A failed read therefore leaves the position alone and reports Truncated with the
 * field's name, the bytes needed and the bytes left.
 */
#include "tavrik-codec/reader.hpp"

#include <tavrik-base/bytes.hpp>

namespace tavrik_codec::wire {

std::expected<const std::uint8_t*, CodecError> Reader::take(std::uint64_t count, std::string_view what) {
  // Compared as 64-bit, so a 32-bit payload length can be tested whatever size_t is. With 3 bytes
  // left, u32 reports need 4, have 3.
  if (count > remaining()) return std::unexpected(CodecError::Truncated{std::string(what), count, remaining()});
  const std::uint8_t* at = bytes_.data() + position_;
  // The cast cannot lose bits, because count is at most remaining().
  position_ += static_cast<std::size_t>(count);
  return at;
}

std::expected<std::uint8_t, CodecError> Reader::u8(std::string_view what) {
  auto at = take(1, what);
  if (!at) return std::unexpected(std::move(at.error()));
  return **at;
}

std::expected<std::uint16_t, CodecError> Reader::u16(std::string_view what) {
  auto at = take(2, what);
  if (!at) return std::unexpected(std::move(at.error()));
  return tavrik_base::load_le16(*at);
}

std::expected<std::uint32_t, CodecError> Reader::u32(std::string_view what) {
  auto at = take(4, what);
  if (!at) return std::unexpected(std::move(at.error()));
  return tavrik_base::load_le32(*at);
}

std::expected<std::span<const std::uint8_t>, CodecError> Reader::bytes(std::uint64_t count, std::string_view what) {
  auto at = take(count, what);
  if (!at) return std::unexpected(std::move(at.error()));
  // Points into the frame given to the constructor, so it is valid only while those bytes live.
  return std::span<const std::uint8_t>(*at, static_cast<std::size_t>(count));
}

}  // namespace tavrik_codec::wire
