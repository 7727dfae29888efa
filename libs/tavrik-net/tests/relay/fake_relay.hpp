#pragma once
// A stand-in relay for the client tests: a listener on 127.0.0.1 port 0 whose connections the
// test drives by hand, byte by byte, playing the relay's side of the protocol.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tavrik-net/relay.hpp"
#include "tavrik-net/tcp.hpp"

namespace tavrik_net::relay::testing {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <std::size_t N>
std::vector<std::uint8_t> concat(const std::array<std::uint8_t, N>& head, std::string_view tail) {
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Whether the socket has something to read (or has been closed) within `wait`.
inline bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, static_cast<int>(wait.count())) == 1;
}

// One connection the fake relay accepted.
class RelayEnd {
 public:
  explicit RelayEnd(tcp::Socket socket) : socket_(std::move(socket)) {
    timeval tv{5, 0};  // a test that goes wrong fails instead of hanging
    setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Exactly `count` bytes; fewer when the client closed or went silent for 5 s.
  std::vector<std::uint8_t> read(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    std::size_t got = 0;
    while (got < count) {
      ssize_t n = ::recv(socket_.get(), out.data() + got, count - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }

  // The next whole message, or nothing when it did not come.
  std::optional<RelayMessage> read_message() {
    auto bytes = read(message_size);
    if (bytes.size() != message_size) return std::nullopt;
    auto message = RelayMessage::decode(std::span<const std::uint8_t, message_size>(bytes.data(), message_size));
    if (!message) return std::nullopt;
    return *message;
  }

  void write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the client is gone; the test sees that on its side
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
  }
  void write(std::string_view text) { write(bytes_of(text)); }
  void answer(RelayStatus status) { write(RelayAnswer{status}.encode()); }

  bool readable(std::chrono::milliseconds wait) { return testing::readable(socket_.get(), wait); }
  void close() { socket_.reset(); }
  // Closes with a reset rather than an orderly end, as a server that drops what it was sent does.
  void reset() {
    linger abort{1, 0};
    setsockopt(socket_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    socket_.reset();
  }
  int fd() const { return socket_.get(); }

 private:
  tcp::Socket socket_;
};

class FakeRelay {
 public:
  FakeRelay() {
    listener_ = tcp::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    socklen_t length = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &length);
    address_ = tcp::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&a), length)->text();
  }

  const std::string& address() const { return address_; }

  // The next connection a client made; an empty end when none came within 5 s.
  RelayEnd accept() {
    if (!testing::readable(listener_.get(), std::chrono::seconds(5))) {
      ADD_FAILURE() << "no client connected to the fake relay";
      return RelayEnd(tcp::Socket());
    }
    return RelayEnd(tcp::Socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
  }

 private:
  tcp::Socket listener_;
  std::string address_;
};

}  // namespace tavrik_net::relay::testing
