#pragma once
// The session protocol's wire vocabulary: channels with their payload limits, the 8-byte frame
// header, the one protocol error type, the bounds-checked field reader and the text-field writer
// that every message encoder uses. Every number on the wire is big-endian.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tavrik_proto::wire {

enum class ChannelKind : std::uint8_t {
  Control = 0,
  Input = 1,
  Video = 2,
  Audio = 3,
  Clipboard = 4,
  Files = 5,
  Tunnel = 6,
};

// Which stream of the session a frame belongs to. A tunnel channel carries its connection id;
// the id is kept whole in memory even where the wire code cannot express it (see `code`).
struct Channel {
  ChannelKind kind = ChannelKind::Control;
  std::uint16_t tunnel_id = 0;  // meaningful only for Tunnel

  static const Channel Control;
  static const Channel Input;
  static const Channel Video;
  static const Channel Audio;
  static const Channel Clipboard;
  static const Channel Files;
  static constexpr Channel Tunnel(std::uint16_t id) { return {ChannelKind::Tunnel, id}; }

  // The largest tunnel id whose code (6 + id) fits the 16-bit field. Larger ids would all share
  // the code 0xFFFF and arrive as Tunnel(65529), so id allocators wrap after this one and frames
  // for larger ids are refused before they are written (see `fits_wire`).
  static constexpr std::uint16_t kMaxTunnelId = 65529;

  // Every code reads: 0-5 name the fixed channels, 6 and above are Tunnel(code - 6).
  static constexpr Channel from_code(std::uint16_t code) {
    if (code >= 6) return Tunnel(static_cast<std::uint16_t>(code - 6));
    return {static_cast<ChannelKind>(code), 0};
  }

  // The wire code; for a tunnel 6 + id, capped at 0xFFFF.
  constexpr std::uint16_t code() const {
    if (kind != ChannelKind::Tunnel) return static_cast<std::uint16_t>(kind);
    std::uint32_t sum = 6u + tunnel_id;
    return static_cast<std::uint16_t>(sum > 0xFFFF ? 0xFFFF : sum);
  }

  // The largest accepted payload length; one byte more is refused.
  constexpr std::uint64_t limit() const {
    switch (kind) {
      case ChannelKind::Control: return 65'536;
      case ChannelKind::Input: return 16'384;
      case ChannelKind::Video: return 67'108'864;
      case ChannelKind::Audio: return 262'144;
      case ChannelKind::Clipboard: return 33'554'432;
      case ChannelKind::Files: return 8'388'608;
      case ChannelKind::Tunnel: return 1'048'576;
    }
    return 0;
  }

  // Whether a frame on this channel reads back on the same channel at the peer.
  constexpr bool fits_wire() const { return kind != ChannelKind::Tunnel || tunnel_id <= kMaxTunnelId; }

  // "Control", "Input", …, "Tunnel(3)": the form used inside error texts.
  std::string text() const;

  friend constexpr bool operator==(const Channel&, const Channel&) = default;
};

inline constexpr Channel Channel::Control{ChannelKind::Control, 0};
inline constexpr Channel Channel::Input{ChannelKind::Input, 0};
inline constexpr Channel Channel::Video{ChannelKind::Video, 0};
inline constexpr Channel Channel::Audio{ChannelKind::Audio, 0};
inline constexpr Channel Channel::Clipboard{ChannelKind::Clipboard, 0};
inline constexpr Channel Channel::Files{ChannelKind::Files, 0};

// Header flag of a picture frame that depends on earlier pictures (the only defined flag).
inline constexpr std::uint8_t kFlagNotSelfContained = 0x02;

inline constexpr std::size_t kHeaderSize = 8;

// u16 channel code, u8 kind, u8 flags, u32 payload length; the payload follows at once.
struct FrameHeader {
  Channel channel;
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::uint64_t length = 0;  // the wire carries 32 bits

  // Appends the 8 header bytes: the (capped) channel code, kind, flags and the low 32 bits of the
  // length. Callers that queue through the scheduler never reach it with a length above the
  // channel's limit or a tunnel id that does not fit, because the scheduler refuses those frames.
  void write(std::vector<std::uint8_t>& out) const;
  void write(std::uint8_t* out) const;

  // Reads 8 bytes (the caller has checked that they are there).
  static FrameHeader parse(const std::uint8_t* bytes);

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// The one error type of the protocol library.
struct ProtoError {
  enum class Kind : std::uint8_t {
    Truncated = 0,        // what, needed, available
    BadMagic = 1,         // magic
    VersionMismatch = 2,  // peer, ours
    FrameTooLarge = 3,    // channel, length, limit
    Malformed = 4,        // what, detail
    UnknownKind = 5,      // channel, message_kind
  };

  Kind kind = Kind::Malformed;
  // The field being read ("token", "display count", …): always a string literal, which the error
  // refers to without owning.
  std::string_view what;
  std::uint64_t needed = 0;
  std::uint64_t available = 0;
  std::uint32_t magic = 0;
  std::uint16_t peer = 0;
  std::uint16_t ours = 0;
  Channel channel;
  std::uint64_t length = 0;
  std::uint64_t limit = 0;
  std::string detail;
  std::uint8_t message_kind = 0;

  static ProtoError truncated(std::string_view what, std::uint64_t needed, std::uint64_t available) {
    ProtoError e;
    e.kind = Kind::Truncated;
    e.what = what;
    e.needed = needed;
    e.available = available;
    return e;
  }
  static ProtoError bad_magic(std::uint32_t magic) {
    ProtoError e;
    e.kind = Kind::BadMagic;
    e.magic = magic;
    return e;
  }
  static ProtoError version_mismatch(std::uint16_t peer, std::uint16_t ours) {
    ProtoError e;
    e.kind = Kind::VersionMismatch;
    e.peer = peer;
    e.ours = ours;
    return e;
  }
  static ProtoError frame_too_large(Channel channel, std::uint64_t length, std::uint64_t limit) {
    ProtoError e;
    e.kind = Kind::FrameTooLarge;
    e.channel = channel;
    e.length = length;
    e.limit = limit;
    return e;
  }
  static ProtoError malformed(std::string_view what, std::string detail) {
    ProtoError e;
    e.kind = Kind::Malformed;
    e.what = what;
    e.detail = std::move(detail);
    return e;
  }
  static ProtoError unknown_kind(Channel channel, std::uint8_t kind) {
    ProtoError e;
    e.kind = Kind::UnknownKind;
    e.channel = channel;
    e.message_kind = kind;
    return e;
  }

  std::string text() const;
  friend bool operator==(const ProtoError&, const ProtoError&) = default;
};

template <typename T>
using Result = std::expected<T, ProtoError>;

// Text-field limits used by the message layouts.
inline constexpr std::size_t kText128 = 128;
inline constexpr std::size_t kText256 = 256;
inline constexpr std::size_t kText512 = 512;
inline constexpr std::size_t kText1024 = 1024;
inline constexpr std::size_t kText4096 = 4096;

// A cursor over one payload. Every read names the field it reads, so an error says exactly what
// was wrong; after a failed read the message is abandoned.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> payload) : data_(payload) {}

  Result<std::uint8_t> u8(std::string_view what);
  Result<std::uint16_t> u16(std::string_view what);
  Result<std::uint32_t> u32(std::string_view what);
  Result<std::uint64_t> u64(std::string_view what);
  Result<std::int32_t> i32(std::string_view what);  // a u32 in two's complement
  Result<float> f32(std::string_view what);         // must be finite
  Result<bool> boolean(std::string_view what);      // 0 or 1
  Result<char32_t> character();                     // a Unicode scalar value, field "key text"
  Result<std::span<const std::uint8_t>> bytes(std::string_view what, std::size_t n);
  // A u16 byte count no larger than `limit`, then that many bytes of UTF-8.
  Result<std::string> string(std::string_view what, std::size_t limit);

  // Everything not read yet (consumes it).
  std::span<const std::uint8_t> rest();
  std::size_t remaining() const { return data_.size() - offset_; }
  std::size_t offset() const { return offset_; }

 private:
  Result<const std::uint8_t*> take(std::string_view what, std::size_t n);

  std::span<const std::uint8_t> data_;
  std::size_t offset_ = 0;
};

// Writes a text field: the longest prefix of at most `limit` bytes that ends on a character
// boundary, as a u16 count and the bytes. Text that is not valid UTF-8 is repaired first
// (each bad sequence becomes U+FFFD), so the peer never refuses what this side writes.
void write_text(std::vector<std::uint8_t>& out, std::string_view text, std::size_t limit);

// The float form used in error details: shortest round trip, no exponent; "NaN", "inf", "-inf".
std::string float_text(float value);

}  // namespace tavrik_proto::wire

template <>
struct fmt::formatter<tavrik_proto::wire::ProtoError> : fmt::formatter<std::string> {
  auto format(const tavrik_proto::wire::ProtoError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
template <>
struct fmt::formatter<tavrik_proto::wire::Channel> : fmt::formatter<std::string> {
  auto format(const tavrik_proto::wire::Channel& c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(c.text(), ctx);
  }
};
