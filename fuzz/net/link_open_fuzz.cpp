// Opening a link fed whatever the peer sends: the preamble and the Hello/Ready exchange, for
// both roles. Every input must end in a clear error or an open link, never a crash or a hang.

#include <cstdint>
#include <memory>

#include "memory_transport.hpp"
#include "tavrik-net/link.hpp"

namespace {

// Takes the tunnel frames the reader offers: of a lent run, those at its front whose payload
// starts with an even byte, so that runs are taken whole, in part and not at all.
class Tap final : public tavrik_net::link::TunnelTap {
 public:
  bool take(tavrik_net::link::Incoming::Tunnel&) override { return true; }
  std::size_t take_lent(std::uint16_t, std::uint8_t, std::span<const std::span<const std::uint8_t>> payloads) override {
    std::size_t taken = 0;
    while (taken < payloads.size() && (payloads[taken].empty() || payloads[taken][0] % 2 == 0)) ++taken;
    return taken;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::span<const std::uint8_t> data(bytes, size);
  if (data.empty()) return 0;
  auto role = (data[0] & 1) ? tavrik_net::link::Role::Host : tavrik_net::link::Role::Client;
  data = data.subspan(1);
  std::size_t piece = fuzz_net::piece_from(data);

  tavrik_net::link::LinkOptions options;
  options.name = "fuzz";
  options.device_id.bytes.fill(1);
  options.role = role;
  options.capabilities = role == tavrik_net::link::Role::Host ? 0xF9 : 0xFB;
  options.session_id = 5;
  options.keepalive = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::seconds(10);
  auto link = tavrik_net::link::Link::open(std::make_unique<fuzz_net::MemoryTransport>(data, piece, true), options);
  if (!link) {
    if (link.error().text().empty()) __builtin_trap();
    return 0;
  }
  // Opened: what followed the handshake goes to the reader thread, which ends at the input's end.
  // Tunnel frames go to a tap from when it is set (the reader may already have passed some).
  auto tap = std::make_shared<Tap>();
  (*link)->tap_tunnels(tap);
  while ((*link)->next_event(std::chrono::seconds(5))) {
  }
  (*link)->untap_tunnels(tap.get());
  return 0;
}
