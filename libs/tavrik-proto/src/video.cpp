/*
 * Writes and reads Video channel payloads: kind 0 is a picture frame with fixed metadata ahead of
 * the codec data, and kind 1 is a cursor update with an optional bitmap. Encoder and decoder hold
 * cursor shapes to the same rules: non-zero sides up to kMaxCursorSide, a hotspot inside the
 * bitmap, and four bytes per pixel. encode_cursor drops a shape that breaks them but still sends
 * position and visibility. Frame decoding keeps the payload buffer and records where the picture
 * data starts, so the picture is not copied.
 */
#include "tavrik-proto/video.hpp"

#include <bit>

#include <fmt/format.h>

#include "tavrik-base/bytes.hpp"
#include "try.hpp"

namespace tavrik_proto::video {

namespace cap = tavrik_pal::capture;
using tavrik_base::put_be16;
using tavrik_base::put_be32;
using tavrik_base::put_be64;
using wire::ProtoError;
using wire::Reader;
using wire::Result;

// Layout is sequence (8 bytes), capture age (4), codec (1) and self-contained (1), in the order
// read_frame reads them. Tsc1 is the only codec value written, whatever the codec field holds.
void FrameMeta::write(std::vector<std::uint8_t>& out) const {
  put_be64(out, sequence);
  put_be32(out, capture_age_micros);
  out.push_back(static_cast<std::uint8_t>(Codec::Tsc1));
  out.push_back(self_contained ? 1 : 0);
}

// A shape is sendable only if read_cursor would accept it. The bgra buffer may be longer than
// width*height*4 but not shorter; for example a 32x32 shape needs at least 4096 bytes.
bool sendable_shape(const cap::CursorShape& s) {
  if (s.width == 0 || s.height == 0 || s.width > kMaxCursorSide || s.height > kMaxCursorSide) return false;
  if (s.hotspot.x >= s.width || s.hotspot.y >= s.height) return false;
  return s.bgra.size() >= std::size_t{s.width} * s.height * 4;
}

std::vector<std::uint8_t> encode_cursor(const cap::CursorState& state) {
  std::vector<std::uint8_t> out;
  // A missing or unsendable shape is sent as has-shape 0 with the rest of the state as given.
  const bool with_shape = state.shape && sendable_shape(*state.shape);
  // The 8 extra bytes are the four 16-bit shape fields; the reserve uses the full bgra size, which
  // can exceed what is inserted.
  out.reserve(kCursorSizeWithoutShape + (with_shape ? 8 + state.shape->bgra.size() : 0));
  // Signed coordinates travel as their bit patterns, which read_cursor's i32 reads turn back into
  // the same values.
  put_be32(out, std::bit_cast<std::uint32_t>(state.position.x));
  put_be32(out, std::bit_cast<std::uint32_t>(state.position.y));
  out.push_back(state.visible ? 1 : 0);
  put_be64(out, state.shape_id);
  out.push_back(with_shape ? 1 : 0);
  if (with_shape) {
    const cap::CursorShape& s = *state.shape;
    put_be16(out, static_cast<std::uint16_t>(s.width));
    put_be16(out, static_cast<std::uint16_t>(s.height));
    put_be16(out, static_cast<std::uint16_t>(s.hotspot.x));
    put_be16(out, static_cast<std::uint16_t>(s.hotspot.y));
    // Only width*height*4 bytes are sent, even when bgra holds more.
    out.insert(out.end(), s.bgra.begin(), s.bgra.begin() + static_cast<std::ptrdiff_t>(std::size_t{s.width} * s.height * 4));
  }
  return out;
}

namespace {

// Reads the 14 metadata bytes and refuses any codec but Tsc1. The whole payload then goes to
// PayloadTail with the offset where the metadata ended, so the picture data starts at that offset
// inside the same buffer.
Result<VideoMessage> read_frame(Reader& r, std::vector<std::uint8_t>& payload) {
  VideoMessage::Frame f;
  PROTO_TRY(f.meta.sequence, r.u64("frame sequence"));
  PROTO_TRY(f.meta.capture_age_micros, r.u32("frame age"));
  PROTO_TRY(auto codec, r.u8("codec"));
  if (codec != static_cast<std::uint8_t>(Codec::Tsc1)) {
    return std::unexpected(ProtoError::malformed("codec", fmt::format("{} is not a codec this build understands", codec)));
  }
  f.meta.codec = Codec::Tsc1;
  PROTO_TRY(f.meta.self_contained, r.boolean("self contained"));
  const std::size_t metadata = r.offset();
  f.data = wire::PayloadTail(std::move(payload), metadata);
  return f;
}

// Checks follow the read order: sides are bounded before the hotspot is read, and the pixel length
// is computed only from sides already within kMaxCursorSide.
Result<VideoMessage> read_cursor(Reader& r) {
  cap::CursorState s;
  PROTO_TRY(s.position.x, r.i32("cursor x"));
  PROTO_TRY(s.position.y, r.i32("cursor y"));
  PROTO_TRY(s.visible, r.boolean("cursor visible"));
  PROTO_TRY(s.shape_id, r.u64("cursor shape id"));
  PROTO_TRY(bool has_shape, r.boolean("has shape"));
  if (has_shape) {
    cap::CursorShape shape;
    PROTO_TRY(shape.width, r.u16("cursor width"));
    PROTO_TRY(shape.height, r.u16("cursor height"));
    if (shape.width == 0 || shape.height == 0) {
      return std::unexpected(
          ProtoError::malformed("cursor shape", fmt::format("{}x{} has no pixels", shape.width, shape.height)));
    }
    if (shape.width > kMaxCursorSide || shape.height > kMaxCursorSide) {
      return std::unexpected(ProtoError::malformed(
          "cursor shape", fmt::format("{}x{} exceeds the {} pixel limit", shape.width, shape.height, kMaxCursorSide)));
    }
    PROTO_TRY(shape.hotspot.x, r.u16("hotspot x"));
    PROTO_TRY(shape.hotspot.y, r.u16("hotspot y"));
    if (shape.hotspot.x >= shape.width || shape.hotspot.y >= shape.height) {
      return std::unexpected(ProtoError::malformed(
          "cursor hotspot", fmt::format("({}, {}) is outside a {}x{} bitmap", shape.hotspot.x, shape.hotspot.y,
                                        shape.width, shape.height)));
    }
    // A payload shorter than the pixel count fails as Truncated, which session::decode turns into
    // Malformed naming the frame.
    PROTO_TRY(auto pixels, r.bytes("cursor pixels", std::size_t{shape.width} * shape.height * 4));
    shape.bgra.assign(pixels.begin(), pixels.end());
    s.shape = std::move(shape);
  }
  return VideoMessage::Cursor{std::move(s)};
}

}  // namespace

// The Reader views the payload by span; read_frame finishes every read through it before moving
// the vector away.
Result<VideoMessage> decode_video(std::uint8_t kind, std::vector<std::uint8_t> payload) {
  Reader r(payload);
  switch (kind) {
    case 0: return read_frame(r, payload);
    case 1: return read_cursor(r);
    default: return std::unexpected(ProtoError::unknown_kind(wire::Channel::Video, kind));
  }
}

}  // namespace tavrik_proto::video
