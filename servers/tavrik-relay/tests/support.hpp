#pragma once
// Raw-socket clients and line readers shared by the relay's tests. Messages are built here byte by
// byte, independently of the relay's own encoder, so a mistake there cannot hide in both.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-relay/socket.hpp"

namespace relay_test {

using tavrik_relay::Fd;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline std::array<std::uint8_t, 32> key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 37 + i * 11 + 1);
  return key;
}

inline std::string hex8(const std::array<std::uint8_t, 32>& key) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(digits[key[i] >> 4]);
    out.push_back(digits[key[i] & 15]);
  }
  return out;
}

// "TVKR" ‖ version ‖ kind ‖ key ‖ ticket.
inline Bytes message(std::uint8_t kind, const std::array<std::uint8_t, 32>& key,
                     const std::array<std::uint8_t, 16>& ticket = {}, std::uint8_t version = 1,
                     std::string_view magic = "TVKR") {
  Bytes out(magic.begin(), magic.end());
  out.push_back(version);
  out.push_back(kind);
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), ticket.begin(), ticket.end());
  return out;
}

inline Bytes concat(Bytes a, std::string_view b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A connection to 127.0.0.1:`port`, made from the loopback address `from` (another 127.x.y.z
// stands for another machine).
inline Fd connect_to(std::uint16_t port, const char* from = nullptr) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Fd();
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

inline Fd listen_loopback() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 128) != 0) return Fd();
  return fd;
}

inline std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// How the relay names this client: its local address as text.
inline std::string name_of(int fd) {
  auto local = tavrik_base::SocketAddress::local_of(fd);
  return local ? local->text() : "?";
}

inline bool send_bytes(int fd, const Bytes& bytes) { return tavrik_relay::send_all(fd, bytes).has_value(); }
inline bool send_text(int fd, std::string_view text) {
  return tavrik_relay::send_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}).has_value();
}

// Exactly n bytes, or nullopt on end of stream or time-out.
inline std::optional<Bytes> recv_exact(int fd, std::size_t n, std::chrono::milliseconds timeout = 5000ms) {
  Bytes out(n);
  if (tavrik_relay::read_exact(fd, out, timeout, tavrik_relay::Clock::now() + timeout) != tavrik_relay::ReadEnd::complete) {
    return std::nullopt;
  }
  return out;
}

inline std::optional<std::string> recv_text(int fd, std::size_t n, std::chrono::milliseconds timeout = 5000ms) {
  auto bytes = recv_exact(fd, n, timeout);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The status byte of a 22-byte answer after checking its fixed parts; -1 when none came.
inline int read_status(int fd, std::chrono::milliseconds timeout = 5000ms) {
  auto answer = recv_exact(fd, 22, timeout);
  if (!answer) return -1;
  const Bytes& a = *answer;
  if (a[0] != 'T' || a[1] != 'V' || a[2] != 'K' || a[3] != 'R' || a[4] != 1) return -2;
  for (std::size_t i = 6; i < 22; ++i) {
    if (a[i] != 0) return -3;
  }
  return a[5];
}

enum class Peer { closed, data, silent };
// Waits for the other side to end the stream (everything before it is skipped).
inline Peer wait_end(int fd, std::chrono::milliseconds timeout = 5000ms) {
  auto until = std::chrono::steady_clock::now() + timeout;
  bool got_data = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return got_data ? Peer::data : Peer::silent;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return Peer::closed;
    got_data = true;
  }
}

// True when nothing arrives (no data, no end) within `window`.
inline bool quiet_for(int fd, std::chrono::milliseconds window) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(window.count())) == 0;
}

// Wanted message read by a host from its control connection: the ticket.
inline std::optional<std::array<std::uint8_t, 16>> read_wanted(int control, const std::array<std::uint8_t, 32>& key,
                                                              std::chrono::milliseconds timeout = 5000ms) {
  auto m = recv_exact(control, 54, timeout);
  if (!m) return std::nullopt;
  Bytes expected_head = {'T', 'V', 'K', 'R', 1, 4};
  if (!std::equal(expected_head.begin(), expected_head.end(), m->begin())) return std::nullopt;
  if (!std::equal(key.begin(), key.end(), m->begin() + 6)) return std::nullopt;
  std::array<std::uint8_t, 16> ticket;
  std::copy(m->begin() + 38, m->end(), ticket.begin());
  return ticket;
}

}  // namespace relay_test
