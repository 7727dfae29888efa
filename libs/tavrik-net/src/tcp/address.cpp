// Socket addresses: their text form, the route rule, name resolution and connecting one socket.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tavrik-base/os_error.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-net/tcp.hpp"

namespace tavrik_net::tcp {

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Socket::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* addr, socklen_t length) {
  if (addr == nullptr) return std::nullopt;
  SocketAddress out;
  if (addr->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    out.length_ = sizeof(sockaddr_in);
  } else if (addr->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    out.length_ = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  std::memcpy(&out.storage_, addr, out.length_);
  return out;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  // Numeric ports are plain digits here; a '+' is left to the resolver path.
  if (port_text.empty() || port_text.front() == '+') return std::nullopt;
  auto port = tavrik_base::parse_unsigned<std::uint16_t>(port_text);
  if (!port) return std::nullopt;

  SocketAddress out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inside = host.substr(1, host.size() - 2);
    std::uint32_t scope = 0;
    if (auto percent = inside.find('%'); percent != std::string_view::npos) {
      std::string_view scope_text = inside.substr(percent + 1);
      if (scope_text.empty() || scope_text.front() == '+') return std::nullopt;
      auto parsed = tavrik_base::parse_unsigned<std::uint32_t>(scope_text);
      if (!parsed) return std::nullopt;
      scope = *parsed;
      inside = inside.substr(0, percent);
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(*port);
    a.sin6_scope_id = scope;
    if (inet_pton(AF_INET6, std::string(inside).c_str(), &a.sin6_addr) != 1) return std::nullopt;
    std::memcpy(&out.storage_, &a, sizeof a);
    out.length_ = sizeof a;
    return out;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  if (inet_pton(AF_INET, std::string(host).c_str(), &a.sin_addr) != 1) return std::nullopt;
  std::memcpy(&out.storage_, &a, sizeof a);
  out.length_ = sizeof a;
  return out;
}

std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

void SocketAddress::set_port(std::uint16_t port) {
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
}

std::string SocketAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    auto a = reinterpret_cast<const sockaddr_in*>(&storage_);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (family() == AF_INET6) {
    auto a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    if (a->sin6_scope_id != 0) return fmt::format("[{}%{}]:{}", buf, a->sin6_scope_id, ntohs(a->sin6_port));
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  return "unknown";
}

Route route_for(const SocketAddress& peer) {
  if (peer.family() == AF_INET) {
    auto a = reinterpret_cast<const sockaddr_in*>(peer.get());
    auto b = reinterpret_cast<const std::uint8_t*>(&a->sin_addr);
    bool local = b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
                 (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
    return local ? Route::LocalNetwork : Route::Tcp;
  }
  auto a = reinterpret_cast<const sockaddr_in6*>(peer.get());
  const std::uint8_t* b = a->sin6_addr.s6_addr;
  bool loopback = IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
  bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  bool unique_local = (b[0] & 0xFE) == 0xFC;
  return loopback || link_local || unique_local ? Route::LocalNetwork : Route::Ipv6;
}

std::expected<std::vector<SocketAddress>, std::string> resolve(std::string_view target) {
  if (auto numeric = SocketAddress::parse(target)) return std::vector<SocketAddress>{*numeric};

  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
  std::string host(target.substr(0, colon));
  auto port = tavrik_base::parse_unsigned<std::uint16_t>(target.substr(colon + 1));
  if (!port) return std::unexpected("invalid port value");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(tavrik_base::os_error_text(errno));
    return std::unexpected(std::string(gai_strerror(rc)));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
    auto address = SocketAddress::from_sockaddr(p->ai_addr, p->ai_addrlen);
    if (!address) continue;
    address->set_port(*port);
    out.push_back(*address);
  }
  freeaddrinfo(list);
  return out;
}

std::expected<Socket, std::string> connect_socket(const SocketAddress& address, Duration timeout) {
  if (timeout <= Duration::zero()) return std::unexpected("cannot set a 0 duration timeout");
  Socket socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return std::unexpected(tavrik_base::os_error_text(errno));

  if (::connect(socket.get(), address.get(), address.length()) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(tavrik_base::os_error_text(errno));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) return std::unexpected("connection timed out");
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      pollfd pfd{socket.get(), POLLOUT, 0};
      int n = ppoll(&pfd, 1, &ts, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(tavrik_base::os_error_text(errno));
      }
      if (n == 0) continue;  // the deadline check above reports it
      int error = 0;
      socklen_t length = sizeof error;
      if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return std::unexpected(tavrik_base::os_error_text(errno));
      }
      if (error != 0) return std::unexpected(tavrik_base::os_error_text(error));
      break;
    }
  }
  int flags = fcntl(socket.get(), F_GETFL);
  if (flags < 0 || fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(tavrik_base::os_error_text(errno));
  }
  return socket;
}

}  // namespace tavrik_net::tcp
