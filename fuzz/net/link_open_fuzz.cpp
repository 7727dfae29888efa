// Opening a link fed whatever the peer sends: the preamble and the Hello/Ready exchange, for
// both roles. Every input must end in a clear error or an open link, never a crash or a hang.

#include <cstdint>
#include <memory>

#include "memory_transport.hpp"
#include "tavrik-net/link.hpp"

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
  while ((*link)->next_event(std::chrono::seconds(5))) {
  }
  return 0;
}
