/*
 * Wraps an IPv4 UDP socket. The only way to get one is `bind_any`, which creates it and binds it
 * to every interface. `set_read_timeout` bounds how long each `receive` waits. `send_to` sends one
 * datagram, and `receive` reads one back and reports who sent it.
 */
#include "udp/udp_socket.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tavrik_net::udp {

// The address bytes are copied as they are, so they are taken to be in network order already. Only
// the port is converted, with htons.
sockaddr_in v4_socket_address(const ip::V4& address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  std::memcpy(&out.sin_addr, address.data(), address.size());
  return out;
}

std::expected<Socket, tavrik_base::OsError> Socket::bind_any(std::uint16_t port) {
  tavrik_base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // errno is read right after the call that failed, before anything else can overwrite it.
  if (!fd) return std::unexpected(tavrik_base::OsError::from_errno());
  sockaddr_in any = v4_socket_address(ip::V4{}, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::unexpected(tavrik_base::OsError::from_errno());
  }
  return Socket(std::move(fd));
}

std::expected<void, tavrik_base::OsError> Socket::set_read_timeout(transport::Duration timeout) {
  // Positive waits below a microsecond also truncate to 0: 500 ns becomes 0 and is raised to 1 µs.
  // A wait of 2.5 s becomes {2, 500000}.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  // Zero would mean "wait for ever" to the socket.
  if (us <= 0) us = 1;
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(tavrik_base::OsError::from_errno());
  }
  return {};
}

bool Socket::send_to(std::span<const std::uint8_t> datagram, const sockaddr_in& to) {
  for (;;) {
    ssize_t n = ::sendto(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n < 0 && errno == EINTR) continue;
    // A partial send, or any error other than EINTR, returns false.
    return n == static_cast<ssize_t>(datagram.size());
  }
}

std::optional<Received> Socket::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0 && errno == EINTR) continue;
    // A time-out (n < 0), a failure or a sender that is not IPv4 all return nothing. A datagram
    // longer than the buffer reports only the bytes that were copied.
    if (n < 0 || from.ss_family != AF_INET) return std::nullopt;
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
    Received got;
    got.size = static_cast<std::size_t>(n);
    // The sender's address is kept in network byte order, and only the port is converted to host
    // order.
    std::memcpy(got.from.data(), &v4.sin_addr, got.from.size());
    got.from_port = ntohs(v4.sin_port);
    return got;
  }
}

}  // namespace tavrik_net::udp
