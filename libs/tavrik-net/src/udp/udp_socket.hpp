#pragma once
// The one kind of UDP socket the router and STUN clients use: IPv4, bound to every interface,
// one datagram out and at most one back per question, each wait bounded by a read time-out.

#include <netinet/in.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "tavrik-base/fd.hpp"
#include "tavrik-base/os_error.hpp"
#include "tavrik-net/ip_address.hpp"
#include "tavrik-net/transport.hpp"

namespace tavrik_net::udp {

struct Received {
  std::size_t size = 0;
  ip::V4 from{};
  std::uint16_t from_port = 0;
};

sockaddr_in v4_socket_address(const ip::V4& address, std::uint16_t port);

class Socket {
 public:
  // Bound to 0.0.0.0 at `port`; 0 lets the system choose.
  static std::expected<Socket, tavrik_base::OsError> bind_any(std::uint16_t port);

  std::expected<void, tavrik_base::OsError> set_read_timeout(transport::Duration timeout);
  // Whether the whole datagram was handed to the system.
  bool send_to(std::span<const std::uint8_t> datagram, const sockaddr_in& to);
  // One datagram, cut to the buffer's size; nothing when none came within the read time-out or
  // the read failed.
  std::optional<Received> receive(std::span<std::uint8_t> buffer);

 private:
  explicit Socket(tavrik_base::Fd fd) : fd_(std::move(fd)) {}
  tavrik_base::Fd fd_;
};

}  // namespace tavrik_net::udp
