#pragma once
// Loopback helpers for tests and benchmarks: a listener on 127.0.0.1 port 0 and connected pairs.

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <utility>

#include "tavrik-net/tcp.hpp"

namespace tavrik_net::testing {

class Listener {
 public:
  // `backlog` 0 holds one connection that is not accepted yet; the handshake of the next waits.
  explicit Listener(int backlog = 16) {
    socket_ = tcp::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(socket_.get(), backlog);
    socklen_t length = sizeof a;
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&a), &length);
    address_ = *tcp::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&a), length);
  }

  const tcp::SocketAddress& address() const { return address_; }
  std::string text() const { return address_.text(); }

  tcp::Socket accept_socket() { return tcp::Socket(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
  std::unique_ptr<tcp::TcpTransport> accept(transport::Route route = transport::Route::LocalNetwork) {
    return std::move(*tcp::TcpTransport::adopt(accept_socket(), route));
  }

 private:
  tcp::Socket socket_;
  tcp::SocketAddress address_;
};

// A raw connected socket to `listener`.
inline tcp::Socket dial(const Listener& listener) {
  return std::move(*tcp::connect_socket(listener.address(), std::chrono::seconds(5)));
}

// Two ends of one loopback connection, as transports: {connecting side, accepting side}.
inline std::pair<std::unique_ptr<transport::Transport>, std::unique_ptr<transport::Transport>> transport_pair() {
  Listener listener;
  auto client = tcp::connect(listener.text(), std::chrono::seconds(5));
  auto server = listener.accept();
  return {std::move(*client), std::move(server)};
}

// A closed port on loopback: bound, never listening, so a connection attempt is refused.
inline tcp::SocketAddress refusing_address() {
  static tcp::Socket held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  static tcp::SocketAddress address = [] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(held.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(held.get(), reinterpret_cast<sockaddr*>(&a), &length);
    return *tcp::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&a), length);
  }();
  return address;
}

}  // namespace tavrik_net::testing
