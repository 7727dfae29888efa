#pragma once
// What the session protocol fixes about opening a session: the preamble, the rule that holds
// while the Hello/Ready exchange runs, and the record the exchange leaves behind. The exchange
// itself (who sends what when, time limits, the checks on the peer's Hello) is the link's.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrik-proto/control.hpp"
#include "tavrik-proto/frame_reader.hpp"
#include "tavrik-proto/wire.hpp"

namespace tavrik_proto::session {

// The 8 bytes each side writes first: "TVK1", the protocol version (u16), two zero bytes.
inline constexpr std::array<std::uint8_t, 4> kPreambleMagic{'T', 'V', 'K', '1'};
inline constexpr std::uint16_t kProtocolVersion = 1;
inline constexpr std::size_t kPreambleSize = 8;
// The largest Control frame accepted before the session is established.
inline constexpr std::uint64_t kHandshakeControlLimit = 4096;

void write_preamble(std::vector<std::uint8_t>& out);

// The handshake-phase rule: like FrameReader::next_frame, but only Control frames of at most
// 4,096 bytes are taken. A frame above its channel's own limit is FrameTooLarge with that limit;
// any other channel is Malformed "handshake" ("a {channel} frame arrived before the session was
// established"); a larger Control frame is FrameTooLarge with limit 4096. Each error is final.
wire::Result<std::optional<ReceivedFrame>> next_handshake_frame(FrameReader& reader);

// The record the Hello/Ready exchange leaves behind.
struct Established {
  std::string peer_name;
  control::DeviceIdBytes peer_device_id{};
  std::uint32_t peer_capabilities = 0;
  control::Role peer_role = control::Role::Host;
  std::uint64_t session_id = 0;     // the host's own on the host; the value received in Ready on the client
  std::uint32_t capabilities = 0;   // this side's AND the peer's Hello
  std::uint16_t version = kProtocolVersion;
  // The identifier the secure handshake proved, over a transport that authenticates the peer.
  // A Hello naming another machine is carried as it came: the owner of the session tells the
  // peer why it is turned away, and trusts only this one.
  std::optional<control::DeviceIdBytes> proven_device_id;

  // False when the Hello names another machine than the one the handshake proved.
  bool identifier_matches() const { return !proven_device_id || *proven_device_id == peer_device_id; }

  friend bool operator==(const Established&, const Established&) = default;
};

// The handshake state of the link's opening. It wraps the frame reader that, with whatever it has
// buffered, goes on to the link's reader thread once the exchange is done, so nothing the peer
// sent early is lost.
struct Handshake {
  enum class Stage : std::uint8_t { WaitingForPreamble, WaitingForHello, WaitingForReady, Done };

  control::Control::Hello own;                  // this side's Hello
  std::uint64_t session_id = 0;                 // announced in Ready by a host
  FrameReader reader;
  std::optional<control::Control::Hello> peer;  // the peer's Hello, once received
  std::optional<std::uint16_t> version;         // set once the preamble is accepted
  Stage stage = Stage::WaitingForPreamble;

  wire::Result<std::optional<ReceivedFrame>> next_handshake_frame() { return session::next_handshake_frame(reader); }
};

}  // namespace tavrik_proto::session
