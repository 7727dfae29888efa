#pragma once
// The Video channel: picture frames of the screen codec (kind 0) and the host's pointer state
// (kind 1).

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavrik-base/alternatives.hpp"
#include "tavrik-pal/cursor.hpp"
#include "tavrik-proto/payload_tail.hpp"
#include "tavrik-proto/wire.hpp"

namespace tavrik_proto::video {

enum class Codec : std::uint8_t {
  Tsc1 = 1,  // the tile screen codec
};

// What precedes the codec bytes of a picture: sequence u64 @0, capture age u32 @8, codec u8 @12,
// self-contained bool @13.
struct FrameMeta {
  static constexpr std::size_t kSize = 14;

  std::uint64_t sequence = 0;
  std::uint32_t capture_age_micros = 0;  // between capture and encoding
  Codec codec = Codec::Tsc1;
  bool self_contained = false;  // the picture does not depend on earlier ones

  // Appends the 14 bytes (the codec byte is always 1, the only codec there is).
  void write(std::vector<std::uint8_t>& out) const;

  friend bool operator==(const FrameMeta&, const FrameMeta&) = default;
};

// Pointer images are 1 to 256 pixels in each direction on the wire.
inline constexpr std::uint32_t kMaxCursorSide = 256;
inline constexpr std::size_t kCursorSizeWithoutShape = 18;

struct VideoMessage : tavrik_base::Alternatives<VideoMessage> {
  struct Frame {
    FrameMeta meta;
    wire::PayloadTail data;  // the codec frame (possibly empty), in the received payload past the metadata
    friend bool operator==(const Frame&, const Frame&) = default;
  };
  struct Cursor {
    tavrik_pal::capture::CursorState state;
    friend bool operator==(const Cursor&, const Cursor&) = default;
  };

  // In declared order: index() is the message's kind on the Video channel.
  using Value = std::variant<Frame, Cursor>;
  static_assert(std::variant_size_v<Value> == 2);
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, VideoMessage> && std::is_constructible_v<Value, Kind &&>)
  VideoMessage(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  friend bool operator==(const VideoMessage&, const VideoMessage&) = default;
};

// Whether a shape can travel: 1 to 256 pixels each way, hotspot inside, and every pixel present.
bool sendable_shape(const tavrik_pal::capture::CursorShape& shape);

// The cursor payload. A shape that cannot travel (see sendable_shape) is left out, so the viewer
// keeps the shape it has rather than refusing the message and ending the session.
std::vector<std::uint8_t> encode_cursor(const tavrik_pal::capture::CursorState& state);

// Decodes one Video payload of the given kind (a kind above 1 gives UnknownKind). The payload is
// taken: a picture's codec bytes stay where they are in its buffer, behind the 14 metadata bytes.
wire::Result<VideoMessage> decode_video(std::uint8_t kind, std::vector<std::uint8_t> payload);

}  // namespace tavrik_proto::video
