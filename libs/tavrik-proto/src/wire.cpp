/*
 * Shared wire primitives: the 8-byte frame header, text for channels and errors, a bounds-checked
 * Reader over a payload, and write_text for length-prefixed strings. Multi-byte numbers are
 * big-endian throughout. Reader keeps an offset into its span and every read goes through take,
 * which fails with a Truncated error naming the field and leaves the offset where it was. The
 * typed reads (u16, string, boolean and the rest) build on take and add their own range checks.
 */
#include "tavrik-proto/wire.hpp"

#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "tavrik-base/bytes.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-base/utf8.hpp"

namespace tavrik_proto::wire {

// Tunnel channels include their id, as in "Tunnel(2)"; the final return covers a kind no case
// matches.
std::string Channel::text() const {
  switch (kind) {
    case ChannelKind::Control: return "Control";
    case ChannelKind::Input: return "Input";
    case ChannelKind::Video: return "Video";
    case ChannelKind::Audio: return "Audio";
    case ChannelKind::Clipboard: return "Clipboard";
    case ChannelKind::Files: return "Files";
    case ChannelKind::Tunnel: return fmt::format("Tunnel({})", tunnel_id);
  }
  return "Unknown";
}

// Layout is channel code (2 bytes), kind (1), flags (1) and payload length (4). The caller must
// provide kHeaderSize writable bytes, and length is cast to 32 bits, so it must already fit.
void FrameHeader::write(std::uint8_t* out) const {
  tavrik_base::store_be16(out, channel.code());
  out[2] = kind;
  out[3] = flags;
  tavrik_base::store_be32(out + 4, static_cast<std::uint32_t>(length));
}

// Grows the vector by kHeaderSize and writes into the new tail, leaving earlier contents in place.
void FrameHeader::write(std::vector<std::uint8_t>& out) const {
  out.resize(out.size() + kHeaderSize);
  write(out.data() + out.size() - kHeaderSize);
}

// Reads the same layout; the length is not compared with any limit here.
FrameHeader FrameHeader::parse(const std::uint8_t* bytes) {
  FrameHeader h;
  h.channel = Channel::from_code(tavrik_base::load_be16(bytes));
  h.kind = bytes[2];
  h.flags = bytes[3];
  h.length = tavrik_base::load_be32(bytes + 4);
  return h;
}

std::string ProtoError::text() const {
  switch (kind) {
    case Kind::Truncated:
      return fmt::format("truncated reading `{}`: needed {} bytes, {} available", what, needed, available);
    // The magic is printed as 0x followed by eight hex digits.
    case Kind::BadMagic: return fmt::format("not a Tavrik connection: magic was {:#010x}", magic);
    case Kind::VersionMismatch:
      return fmt::format("no common protocol version: peer speaks {}, this build speaks {}", peer, ours);
    case Kind::FrameTooLarge:
      return fmt::format("{} frame claims {} bytes, limit is {}", channel.text(), length, limit);
    case Kind::Malformed: return fmt::format("malformed `{}`: {}", what, detail);
    case Kind::UnknownKind: return fmt::format("unknown message kind {} on {}", message_kind, channel.text());
  }
  return "protocol error";
}

std::string float_text(float value) { return tavrik_base::format_float(value); }

// On failure offset_ stays put. Example: with 4 bytes left, a u64 read fails with needed 8,
// available 4.
Result<const std::uint8_t*> Reader::take(std::string_view what, std::size_t n) {
  std::size_t left = remaining();
  if (left < n) return std::unexpected(ProtoError::truncated(what, n, left));
  const std::uint8_t* p = data_.data() + offset_;
  offset_ += n;
  return p;
}

Result<std::uint8_t> Reader::u8(std::string_view what) {
  auto p = take(what, 1);
  if (!p) return std::unexpected(std::move(p).error());
  return **p;
}

Result<std::uint16_t> Reader::u16(std::string_view what) {
  auto p = take(what, 2);
  if (!p) return std::unexpected(std::move(p).error());
  return tavrik_base::load_be16(*p);
}

Result<std::uint32_t> Reader::u32(std::string_view what) {
  auto p = take(what, 4);
  if (!p) return std::unexpected(std::move(p).error());
  return tavrik_base::load_be32(*p);
}

Result<std::uint64_t> Reader::u64(std::string_view what) {
  auto p = take(what, 8);
  if (!p) return std::unexpected(std::move(p).error());
  return tavrik_base::load_be64(*p);
}

// The u32 bit pattern is reinterpreted, so 0xFFFFFFFF reads as -1.
Result<std::int32_t> Reader::i32(std::string_view what) {
  auto v = u32(what);
  if (!v) return std::unexpected(std::move(v).error());
  return std::bit_cast<std::int32_t>(*v);
}

// NaN and infinities are refused as Malformed, with the value formatted by float_text in the
// message.
Result<float> Reader::f32(std::string_view what) {
  auto v = u32(what);
  if (!v) return std::unexpected(std::move(v).error());
  float f = std::bit_cast<float>(*v);
  if (!std::isfinite(f)) return std::unexpected(ProtoError::malformed(what, float_text(f) + " is not a finite number"));
  return f;
}

// Only 0 and 1 are booleans; a 2 fails with "2 is not a boolean".
Result<bool> Reader::boolean(std::string_view what) {
  auto v = u8(what);
  if (!v) return std::unexpected(std::move(v).error());
  if (*v > 1) return std::unexpected(ProtoError::malformed(what, fmt::format("{} is not a boolean", *v)));
  return *v == 1;
}

// Surrogates (0xD800 to 0xDFFF) and values above 0x10FFFF are not Unicode scalar values; the error
// always names the field "key text".
Result<char32_t> Reader::character() {
  constexpr std::string_view what = "key text";
  auto v = u32(what);
  if (!v) return std::unexpected(std::move(v).error());
  if ((*v >= 0xD800 && *v <= 0xDFFF) || *v > 0x10FFFF) {
    return std::unexpected(ProtoError::malformed(what, fmt::format("{:#x} is not a Unicode scalar value", *v)));
  }
  return static_cast<char32_t>(*v);
}

// The span points into the Reader's data, so it lives only as long as that buffer.
Result<std::span<const std::uint8_t>> Reader::bytes(std::string_view what, std::size_t n) {
  auto p = take(what, n);
  if (!p) return std::unexpected(std::move(p).error());
  return std::span<const std::uint8_t>(*p, n);
}

// A string is a u16 byte count then UTF-8 bytes. The count is compared with limit before the bytes
// are read, so an over-limit count fails as Malformed even on a short payload; once the count has
// been read, the offset stays past it on any later failure.
Result<std::string> Reader::string(std::string_view what, std::size_t limit) {
  auto count = u16(what);
  if (!count) return std::unexpected(std::move(count).error());
  if (*count > limit) {
    return std::unexpected(ProtoError::malformed(what, fmt::format("{} bytes exceeds the {}-byte limit", *count, limit)));
  }
  auto raw = bytes(what, *count);
  if (!raw) return std::unexpected(std::move(raw).error());
  std::string_view text = tavrik_base::as_text(*raw);
  if (auto bad = tavrik_base::check_utf8(text)) {
    return std::unexpected(ProtoError::malformed(what, "not UTF-8: " + bad->text()));
  }
  return std::string(text);
}

// Returns everything after the offset and moves the offset to the end; the span is empty when
// nothing is left.
std::span<const std::uint8_t> Reader::rest() {
  auto r = data_.subspan(offset_);
  offset_ = data_.size();
  return r;
}

// Cannot fail: text that is not UTF-8 is replaced by a lossy repair, then cut to the longest UTF-8
// prefix of at most limit bytes. Example: 127 'x' plus a two-byte character with limit 128 writes
// only the 127 'x', since the character would end at byte 129. repaired owns the storage text
// points to after the swap, so it must outlive the writes below.
void write_text(std::vector<std::uint8_t>& out, std::string_view text, std::size_t limit) {
  std::string repaired;
  if (!tavrik_base::is_utf8(text)) {
    repaired = tavrik_base::utf8_lossy(text);
    text = repaired;
  }
  std::string_view prefix = tavrik_base::utf8_prefix(text, limit);
  tavrik_base::put_be16(out, static_cast<std::uint16_t>(prefix.size()));
  tavrik_base::put_text(out, prefix);
}

}  // namespace tavrik_proto::wire
