/*
 * Encodes and decodes the messages of one tunnel channel; decode_tunnel maps kinds 0 to 5 to Open,
 * Opened, Failed, Data, Ack and Close. frame_tunnel takes the kind from the message and visits
 * Encoder for the payload, and decode_tunnel reads the payload back with a wire::Reader by
 * switching on that kind. Both directions refuse Data larger than kMaxData through oversized_data,
 * so a sender never emits what the receiver would drop.
 */
#include "tavrik-proto/tunnel.hpp"

#include <optional>

#include <fmt/format.h>

#include "tavrik-base/bytes.hpp"
#include "try.hpp"

namespace tavrik_proto::tunnel {

using wire::ProtoError;
using wire::Reader;
using wire::Result;

namespace {

// Hosts are cut to kHostLimit bytes and details to kDetailLimit when written, and refused above
// those limits when read.
constexpr std::size_t kHostLimit = wire::kText256;
constexpr std::size_t kDetailLimit = wire::kText512;

// The receiver's refusal of more data than it takes; the sender gives the same.
std::optional<ProtoError> oversized_data(std::size_t size) {
  if (size <= kMaxData) return std::nullopt;
  return ProtoError::malformed("tunnel data", fmt::format("{} bytes exceeds the {}-byte limit", size, kMaxData));
}

// Each overload builds the payload of one message type. write_text cuts and repairs text instead
// of failing, so no overload can fail. Data hands over its own bytes by moving them out of the
// message, which is why the operators take non-const references.
struct Encoder {
  std::vector<std::uint8_t> operator()(TunnelMessage::Open& m) const {
    std::vector<std::uint8_t> out;
    wire::write_text(out, m.host, kHostLimit);
    tavrik_base::put_be16(out, m.port);
    return out;
  }
  // Opened carries no payload.
  std::vector<std::uint8_t> operator()(TunnelMessage::Opened&) const { return {}; }
  std::vector<std::uint8_t> operator()(TunnelMessage::Failed& m) const {
    std::vector<std::uint8_t> out;
    wire::write_text(out, m.detail, kDetailLimit);
    return out;
  }
  std::vector<std::uint8_t> operator()(TunnelMessage::Data& m) const { return std::move(m.bytes); }
  std::vector<std::uint8_t> operator()(TunnelMessage::Ack& m) const {
    std::vector<std::uint8_t> out;
    tavrik_base::put_be64(out, m.upto);
    return out;
  }
  std::vector<std::uint8_t> operator()(TunnelMessage::Close& m) const {
    std::vector<std::uint8_t> out;
    wire::write_text(out, m.detail, kDetailLimit);
    return out;
  }
};

}  // namespace

Result<scheduler::Outgoing> frame_tunnel(std::uint16_t id, TunnelMessage message) {
  // The size check runs before encoding because the Encoder moves the Data bytes out of the
  // message.
  if (const auto* data = message.as<TunnelMessage::Data>()) {
    if (auto refused = oversized_data(data->bytes.size())) return std::unexpected(std::move(*refused));
  }
  std::uint8_t kind = message.kind();
  return scheduler::Outgoing(wire::Channel::Tunnel(id), kind, 0, std::visit(Encoder{}, message.value));
}

wire::Result<TunnelMessage> decode_tunnel(std::uint16_t id, std::uint8_t kind, std::vector<std::uint8_t> payload) {
  Reader r(payload);
  switch (kind) {
    case 0: {
      TunnelMessage::Open m;
      PROTO_TRY(m.host, r.string("host", kHostLimit));
      PROTO_TRY(m.port, r.u16("port"));
      return m;
    }
    // Opened ignores any payload bytes it is given.
    case 1: return TunnelMessage::Opened{};
    case 2: {
      PROTO_TRY(auto detail, r.string("detail", kDetailLimit));
      return TunnelMessage::Failed{std::move(detail)};
    }
    case 3: {
      // Data is the whole payload, taken without the Reader, so its size is checked directly and
      // the vector is moved into the message.
      if (auto refused = oversized_data(payload.size())) return std::unexpected(std::move(*refused));
      return TunnelMessage::Data{std::move(payload)};
    }
    case 4: {
      PROTO_TRY(auto upto, r.u64("upto"));
      return TunnelMessage::Ack{upto};
    }
    case 5: {
      PROTO_TRY(auto detail, r.string("detail", kDetailLimit));
      return TunnelMessage::Close{std::move(detail)};
    }
    // This error goes back to the caller; unlike session::decode, nothing here turns an unknown
    // kind into a value.
    default: return std::unexpected(ProtoError::unknown_kind(wire::Channel::Tunnel(id), kind));
  }
}

}  // namespace tavrik_proto::tunnel
