/*
 * Converts between the variant IP address type and its text and socket forms. `text` renders
 * either family with inet_ntop; `text_with_port` adds the port and puts brackets around IPv6, so
 * the port's colon stays apart from the address's own colons. `from_sockaddr` copies the raw
 * address bytes out of a POSIX sockaddr of either family.
 */
#include "tavrik-net/ip_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

namespace tavrik_net::ip {

std::string text(const Address& address) {
  // Sized for the longer IPv6 text, which also fits any IPv4 text, and zeroed so the buffer is
  // terminated even if inet_ntop writes nothing.
  char buf[INET6_ADDRSTRLEN] = {};
  if (const auto* v4 = std::get_if<V4>(&address)) {
    inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, std::get<V6>(address).data(), buf, sizeof buf);
  }
  return buf;
}

std::string text_with_port(const Address& address, std::uint16_t port) {
  if (std::holds_alternative<V6>(address)) return fmt::format("[{}]:{}", text(address), port);
  return fmt::format("{}:{}", text(address), port);
}

std::optional<Address> from_sockaddr(const sockaddr* addr, socklen_t length) {
  if (addr == nullptr) return std::nullopt;
  // The length check keeps the copy within what the caller says it passed. A shorter buffer, or
  // any other family, gives nullopt.
  if (addr->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    V4 out;
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, out.size());
    return out;
  }
  if (addr->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    V6 out;
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, out.size());
    return out;
  }
  return std::nullopt;
}

}  // namespace tavrik_net::ip
