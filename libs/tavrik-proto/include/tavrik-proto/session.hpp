#pragma once
// One received frame decoded into one incoming message, and the builders of the outgoing frames
// for input, pictures, pointer state and clipboard text.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavrik-base/alternatives.hpp"
#include "tavrik-pal/cursor.hpp"
#include "tavrik-pal/input.hpp"
#include "tavrik-proto/control.hpp"
#include "tavrik-proto/files.hpp"
#include "tavrik-proto/frame_reader.hpp"
#include "tavrik-proto/handshake.hpp"
#include "tavrik-proto/outgoing.hpp"
#include "tavrik-proto/video.hpp"
#include "tavrik-proto/wire.hpp"

namespace tavrik_proto::session {

// The most text one clipboard message may carry; the receiver refuses a longer one.
inline constexpr std::size_t kMaxClipboardText = 1'048'576;

// One decoded frame. It owns its data.
struct Incoming : tavrik_base::Alternatives<Incoming> {
  struct Control {
    control::Control message;
    friend bool operator==(const Control&, const Control&) = default;
  };
  struct Input {
    tavrik_pal::input::InputMessage message;
    friend bool operator==(const Input&, const Input&) = default;
  };
  struct Video {
    video::VideoMessage message;
    friend bool operator==(const Video&, const Video&) = default;
  };
  // Every frame on a tunnel channel, undecoded: tunnel::decode_tunnel reads it.
  struct Tunnel {
    std::uint16_t id = 0;
    std::uint8_t kind = 0;
    std::uint8_t flags = 0;
    std::vector<std::uint8_t> payload;
    friend bool operator==(const Tunnel&, const Tunnel&) = default;
  };
  struct Clipboard {
    std::string text;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
  };
  struct Files {
    files::FileMessage message;
    friend bool operator==(const Files&, const Files&) = default;
  };
  // Every Audio frame, undecoded.
  struct Other {
    wire::FrameHeader header;
    std::vector<std::uint8_t> payload;
    friend bool operator==(const Other&, const Other&) = default;
  };
  // A kind this build does not know on Control, Input, Video, Clipboard or Files: counted and
  // dropped by the link, never an error.
  struct Unknown {
    wire::Channel channel;
    std::uint8_t kind = 0;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  using Value = std::variant<Control, Input, Video, Tunnel, Clipboard, Files, Other, Unknown>;
  static_assert(std::variant_size_v<Value> == 8);
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, Incoming> && std::is_constructible_v<Value, Kind &&>)
  Incoming(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  friend bool operator==(const Incoming&, const Incoming&) = default;
};

// Decodes one frame, taking its payload (Audio and Tunnel payloads, and picture data, are moved,
// not copied). A kind the channel does not define gives Unknown. A field that runs past the end
// of the payload is Malformed with "a complete {channel} frame of {length} bytes ran out reading
// `{what}`: needed {needed}, had {available}"; every other field check is returned as it is.
// Bytes after a message's last field are ignored.
wire::Result<Incoming> decode(const wire::FrameHeader& header, std::vector<std::uint8_t> payload);
inline wire::Result<Incoming> decode(ReceivedFrame frame) { return decode(frame.header, std::move(frame.payload)); }

// The Input frame of an input message (flags 0, the payload as its body). Refused, and not built,
// when the receiver would refuse it; see input::encode_input.
wire::Result<scheduler::Outgoing> frame_input(const tavrik_pal::input::InputMessage& message);

// The picture frame: the 14 metadata bytes as head, the codec bytes (moved) as body, flag 0x02
// when the picture is not self-contained.
scheduler::Outgoing frame_video(const video::FrameMeta& meta, std::vector<std::uint8_t> picture);

// The pointer-state frame (Video kind 1, flags 0). A shape that cannot travel is left out.
scheduler::Outgoing frame_cursor(const tavrik_pal::capture::CursorState& state);

// The clipboard frame (kind 0): the text's length as head and the text as body. Refused when the
// receiver would refuse it, so that copying a huge text does not end the session: a text over
// 1,048,576 bytes (Malformed "text length") or one that is not UTF-8 (Malformed "text").
wire::Result<scheduler::Outgoing> frame_clipboard(std::string_view text);

}  // namespace tavrik_proto::session
