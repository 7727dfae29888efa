#pragma once
// The Tunnel channels: each forwarded TCP connection has a channel Tunnel(id) of its own. Tunnel
// frames arrive undecoded (session::Incoming::Tunnel); the port-forwarding code reads their
// payloads with decode_tunnel and drops, without an answer, any that fail.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavrik-base/alternatives.hpp"
#include "tavrik-proto/outgoing.hpp"
#include "tavrik-proto/wire.hpp"

namespace tavrik_proto::tunnel {

inline constexpr std::size_t kMaxData = 32'768;  // bytes in one Data message

struct TunnelMessage : tavrik_base::Alternatives<TunnelMessage> {
  // Asks the other machine to connect to host:port for this connection id.
  struct Open {
    std::string host;  // ≤ 256
    std::uint16_t port = 0;
    friend bool operator==(const Open&, const Open&) = default;
  };
  struct Opened {
    friend bool operator==(const Opened&, const Opened&) = default;
  };
  struct Failed {
    std::string detail;  // ≤ 512
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  // Bytes of the connection, the whole payload; at most 32,768 (framing refuses more).
  struct Data {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Data&, const Data&) = default;
  };
  // A running count of the bytes received, sent back to the side that sends the Data.
  struct Ack {
    std::uint64_t upto = 0;
    friend bool operator==(const Ack&, const Ack&) = default;
  };
  struct Close {
    std::string detail;  // ≤ 512
    friend bool operator==(const Close&, const Close&) = default;
  };

  // In declared order: index() is the message's kind.
  using Value = std::variant<Open, Opened, Failed, Data, Ack, Close>;
  static_assert(std::variant_size_v<Value> == 6);
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, TunnelMessage> && std::is_constructible_v<Value, Kind &&>)
  TunnelMessage(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  std::uint8_t kind() const { return static_cast<std::uint8_t>(value.index()); }

  friend bool operator==(const TunnelMessage&, const TunnelMessage&) = default;
};

// The frame on channel Tunnel(id): kind = the message's index, flags 0, the payload as its body
// (Data's bytes are moved, not copied). Data of more than 32,768 bytes, which the receiver would
// drop, is refused with the receiver's own error. An id above wire::Channel::kMaxTunnelId cannot be
// carried: the scheduler refuses such a frame and the link counts it as dropped, so id allocators
// must wrap after 65529.
wire::Result<scheduler::Outgoing> frame_tunnel(std::uint16_t id, TunnelMessage message);

// Reads the payload of one frame on Tunnel(id): a kind above 5 gives UnknownKind, a bad field a
// Truncated or Malformed error. The payload is taken so that Data keeps it without a copy.
wire::Result<TunnelMessage> decode_tunnel(std::uint16_t id, std::uint8_t kind, std::vector<std::uint8_t> payload);

}  // namespace tavrik_proto::tunnel
