// Asking STUN servers, one after another, what address our datagrams arrive from.

#include <netdb.h>

#include <cstring>
#include <memory>

#include "tavrik-base/text.hpp"
#include "tavrik-net/reflexive.hpp"
#include "udp/udp_socket.hpp"

namespace tavrik_net::reflexive {

std::optional<tcp::SocketAddress> resolve_server(std::string_view host_port) {
  // The last colon splits host from port, so "[::1]:3478" yields host "[::1]", whose brackets are
  // stripped next.
  auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(host_port.substr(0, colon));
  std::string port(host_port.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || !tavrik_base::parse_unsigned<std::uint16_t>(port)) return std::nullopt;

  addrinfo hints{};
  // Only IPv4 results are asked for, and the port must be numeric. The first result is used, and
  // the unique_ptr frees the list on every path out.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  return tcp::SocketAddress::from_sockaddr(found->ai_addr, found->ai_addrlen);
}

std::optional<tcp::SocketAddress> discover(std::uint16_t listening_port) {
  return discover_with(listening_port, Asking{});
}

std::optional<tcp::SocketAddress> discover_with(std::uint16_t listening_port, const Asking& asking) {
  // The listening port when it is free, so the server reports the port peers will dial.
  auto socket = udp::Socket::bind_any(listening_port);
  // If that port is taken, the socket falls back to a port the system picks.
  if (!socket) socket = udp::Socket::bind_any(0);
  if (!socket || !socket->set_read_timeout(asking.wait)) return std::nullopt;

  std::array<std::uint8_t, read_limit> buffer;
  for (const auto& server : asking.servers) {
    // Each server gets a fresh transaction id, and the answer is checked against it. A failure to
    // resolve, a failed send, a timeout or an answer that does not parse each moves on to the next
    // server.
    auto id = make_transaction_id();
    auto address = resolve_server(server);
    if (!address) continue;
    sockaddr_in to;
    // Copies exactly a sockaddr_in, which fits because resolve_server asks only for IPv4
    // addresses.
    std::memcpy(&to, address->get(), sizeof to);
    if (!socket->send_to(binding_request(id), to)) continue;
    auto got = socket->receive(buffer);
    if (!got) continue;
    if (auto found = parse_binding_answer(std::span(buffer).first(got->size), id)) return found;
  }
  return std::nullopt;
}

}  // namespace tavrik_net::reflexive
