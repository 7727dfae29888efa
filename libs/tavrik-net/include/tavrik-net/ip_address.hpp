#pragma once
// A bare IP address, without a port: what a router names as its outside address and what this
// machine lists as its own addresses.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tavrik_net::ip {

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;
using Address = std::variant<V4, V6>;

// "a.b.c.d", or the IPv6 address in its shortest form ("2001:db8::1").
std::string text(const Address& address);
// "a.b.c.d:port", or "[v6]:port".
std::string text_with_port(const Address& address, std::uint16_t port);

// The address part of an IPv4 or IPv6 socket address; nothing for other families or short lengths.
std::optional<Address> from_sockaddr(const sockaddr* addr, socklen_t length);

}  // namespace tavrik_net::ip
