/*
 * Turns a received frame header and payload into a typed Incoming value by routing on the channel
 * kind, and builds the scheduler::Outgoing frames for input, video, cursor and clipboard messages.
 * decode wraps decode_payload and reshapes two kinds of error: UnknownKind becomes an
 * Incoming::Unknown value instead of a failure, and Truncated becomes Malformed with a text naming
 * the whole frame. Clipboard text is checked the same way in both directions: at most
 * kMaxClipboardText bytes, valid UTF-8, and carried as a 32-bit big-endian length followed by the
 * bytes.
 */
#include "tavrik-proto/session.hpp"

#include <fmt/format.h>

#include "tavrik-base/bytes.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-base/utf8.hpp"
#include "tavrik-proto/input.hpp"
#include "try.hpp"

namespace tavrik_proto::session {

using wire::Channel;
using wire::ChannelKind;
using wire::ProtoError;
using wire::Result;

namespace {

// Reads a clipboard payload: a u32 byte count, then that many bytes, which must be UTF-8. The
// limit is checked before the bytes are read, so an oversized count fails as Malformed even when
// the payload is short. Bytes after the text are not looked at.
Result<std::string> read_clipboard(std::span<const std::uint8_t> payload) {
  wire::Reader r(payload);
  PROTO_TRY(auto length, r.u32("text length"));
  if (length > kMaxClipboardText) {
    return std::unexpected(ProtoError::malformed(
        "text length", fmt::format("{} bytes exceeds the {}-byte limit", length, kMaxClipboardText)));
  }
  PROTO_TRY(auto bytes, r.bytes("text", length));
  std::string_view text = tavrik_base::as_text(bytes);
  // check_utf8 yields a description of the first problem when the text is not UTF-8, and nothing
  // when it is.
  if (auto bad = tavrik_base::check_utf8(text)) {
    return std::unexpected(ProtoError::malformed("text", "not UTF-8: " + bad->text()));
  }
  return std::string(text);
}

// Audio frames are passed on whole with their header, and Tunnel frames keep their id, kind, flags
// and payload undecoded for decode_tunnel to read later. Control, Input and Files decoders only
// read the payload, while Video takes ownership of it so a picture can stay in the same buffer.
Result<Incoming> decode_payload(const wire::FrameHeader& header, std::vector<std::uint8_t> payload) {
  switch (header.channel.kind) {
    case ChannelKind::Audio: return Incoming::Other{header, std::move(payload)};
    case ChannelKind::Tunnel:
      return Incoming::Tunnel{header.channel.tunnel_id, header.kind, header.flags, std::move(payload)};
    case ChannelKind::Control: {
      PROTO_TRY(auto message, control::decode_control(header.kind, payload));
      return Incoming::Control{std::move(message)};
    }
    case ChannelKind::Input: {
      PROTO_TRY(auto message, input::decode_input(header.kind, payload));
      return Incoming::Input{std::move(message)};
    }
    case ChannelKind::Video: {
      auto message = video::decode_video(header.kind, std::move(payload));
      if (!message) return std::unexpected(std::move(message).error());
      return Incoming{Incoming::Video{std::move(*message)}};
    }
    case ChannelKind::Clipboard: {
      // Clipboard has one message kind, 0; any other kind is reported as UnknownKind, which decode
      // turns into Incoming::Unknown.
      if (header.kind != 0) return std::unexpected(ProtoError::unknown_kind(header.channel, header.kind));
      PROTO_TRY(auto text, read_clipboard(payload));
      return Incoming::Clipboard{std::move(text)};
    }
    case ChannelKind::Files: {
      PROTO_TRY(auto message, files::decode_file(header.kind, payload));
      return Incoming::Files{std::move(message)};
    }
  }
  // Reached only when the channel kind matches none of the cases above.
  return std::unexpected(ProtoError::unknown_kind(header.channel, header.kind));
}

}  // namespace

// Example: a 4-byte Control payload whose 8-byte token is cut short fails in the decoder as
// Truncated with needed 8 and available 4, and leaves here as Malformed `token` reading "a
// complete Control frame of 4 bytes ran out reading `token`: needed 8, had 4".
Result<Incoming> decode(const wire::FrameHeader& header, std::vector<std::uint8_t> payload) {
  auto decoded = decode_payload(header, std::move(payload));
  if (decoded) return decoded;
  ProtoError& e = decoded.error();
  switch (e.kind) {
    // The frame is surfaced with its channel and kind so the caller can skip it.
    case ProtoError::Kind::UnknownKind: return Incoming::Unknown{header.channel, header.kind};
    case ProtoError::Kind::Truncated:
      return std::unexpected(ProtoError::malformed(
          e.what, fmt::format("a complete {} frame of {} bytes ran out reading `{}`: needed {}, had {}",
                              header.channel.text(), header.length, e.what, e.needed, e.available)));
    // Other errors, such as Malformed, are returned unchanged.
    default: return decoded;
  }
}

// The frame kind comes from kind_of(message) and flags are 0; an encoding failure is returned as
// the error.
Result<scheduler::Outgoing> frame_input(const tavrik_pal::input::InputMessage& message) {
  PROTO_TRY(auto body, input::encode_input(message));
  return scheduler::Outgoing(Channel::Input, input::kind_of(message), 0, std::move(body));
}

// The metadata goes in a separate head buffer and the picture is moved in as the body, so the
// picture bytes are not copied into a new payload. Kind 0 is the kind decode_video reads as a
// frame, and the not-self-contained flag repeats what the metadata's last byte records.
scheduler::Outgoing frame_video(const video::FrameMeta& meta, std::vector<std::uint8_t> picture) {
  std::vector<std::uint8_t> head;
  head.reserve(video::FrameMeta::kSize);
  meta.write(head);
  std::uint8_t flags = meta.self_contained ? 0 : wire::kFlagNotSelfContained;
  return scheduler::Outgoing(Channel::Video, 0, flags, std::move(picture), std::move(head));
}

// Kind 1 is the kind decode_video reads with read_cursor.
scheduler::Outgoing frame_cursor(const tavrik_pal::capture::CursorState& state) {
  return scheduler::Outgoing(Channel::Video, 1, 0, video::encode_cursor(state));
}

// Applies the same limit and UTF-8 check as read_clipboard before sending, so the peer is never
// sent text it would refuse. The length prefix is the head and the text bytes the body, giving the
// layout read_clipboard expects.
Result<scheduler::Outgoing> frame_clipboard(std::string_view text) {
  if (text.size() > kMaxClipboardText) {
    return std::unexpected(ProtoError::malformed(
        "text length", fmt::format("{} bytes exceeds the {}-byte limit", text.size(), kMaxClipboardText)));
  }
  if (auto bad = tavrik_base::check_utf8(text)) {
    return std::unexpected(ProtoError::malformed("text", "not UTF-8: " + bad->text()));
  }
  std::vector<std::uint8_t> head;
  tavrik_base::put_be32(head, static_cast<std::uint32_t>(text.size()));
  std::vector<std::uint8_t> body(text.begin(), text.end());
  return scheduler::Outgoing(Channel::Clipboard, 0, 0, std::move(body), std::move(head));
}

}  // namespace tavrik_proto::session
