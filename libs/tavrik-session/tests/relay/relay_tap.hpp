#pragma once
// A pass-through on 127.0.0.1 between a host and the real relay. It keeps what the host sends on
// each of its connections, with when each byte arrived, and lets the test slip bytes of its own
// into what the host reads, as if the relay had written them.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tavrik-net/tcp.hpp"

namespace tavrik_session::testing {

class RelayTap {
 public:
  using Clock = std::chrono::steady_clock;
  using Bytes = std::vector<std::uint8_t>;

  explicit RelayTap(const std::string& relay) : relay_(*tavrik_net::tcp::SocketAddress::parse(relay)) {
    listener_ = tavrik_net::tcp::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      return;
    }
    address_ = tavrik_net::tcp::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&a), length)->text();
    accepting_ = std::thread([this] { accept_all(); });
  }
  RelayTap(const RelayTap&) = delete;
  RelayTap& operator=(const RelayTap&) = delete;
  ~RelayTap() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // wakes the accept
    if (accepting_.joinable()) accepting_.join();
    for (auto& c : connections_) {
      ::shutdown(c->host.get(), SHUT_RDWR);
      ::shutdown(c->relay.get(), SHUT_RDWR);
      c->up.join();
      c->down.join();
    }
  }

  // Where the host is to dial.
  const std::string& address() const { return address_; }

  // When the host's `connection`-th connection (0: the first, its control channel) had sent
  // `count` bytes in all, and what they were; nothing when it had not within `wait`.
  std::optional<std::pair<Clock::time_point, Bytes>> host_sent(std::size_t connection, std::size_t count,
                                                              std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    const bool arrived = changed_.wait_for(lock, wait, [&] {
      return connection < connections_.size() && connections_[connection]->from_host.size() >= count;
    });
    if (!arrived) return std::nullopt;
    const auto& c = *connections_[connection];
    std::size_t chunk = 0;
    for (std::size_t total = 0; (total += c.chunk_sizes[chunk]) < count;) ++chunk;
    return std::pair{c.chunk_times[chunk], Bytes(c.from_host.begin(), c.from_host.begin() + count)};
  }

  // Writes `bytes` to the host on its `connection`-th connection, never inside a write of the relay's.
  void send_to_host(std::size_t connection, std::span<const std::uint8_t> bytes) {
    Connection* c;
    {
      std::lock_guard lock(mutex_);
      c = connections_.at(connection).get();
    }
    std::lock_guard lock(c->to_host);
    write_all(c->host.get(), bytes);
  }

 private:
  struct Connection {
    tavrik_net::tcp::Socket host, relay;
    std::mutex to_host;  // the relay's writes and the test's take turns
    Bytes from_host;     // guarded by the tap's mutex, as are the two lists below
    std::vector<std::size_t> chunk_sizes;
    std::vector<Clock::time_point> chunk_times;
    std::thread up, down;
  };

  static void write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
  }

  void accept_all() {
    for (;;) {
      tavrik_net::tcp::Socket host(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!host) return;
      auto relay = tavrik_net::tcp::connect_socket(relay_, std::chrono::seconds(5));
      if (!relay) continue;  // the host's connection closes: as if the relay were down
      auto c = std::make_unique<Connection>();
      c->host = std::move(host);
      c->relay = std::move(*relay);
      Connection* raw = c.get();
      {
        std::lock_guard lock(mutex_);
        connections_.push_back(std::move(c));
      }
      raw->up = std::thread([this, raw] { carry_up(*raw); });
      raw->down = std::thread([raw] { carry_down(*raw); });
    }
  }

  void carry_up(Connection& c) {
    std::uint8_t chunk[4096];
    ssize_t n;
    while ((n = ::recv(c.host.get(), chunk, sizeof chunk, 0)) > 0) {
      {
        std::lock_guard lock(mutex_);
        c.from_host.insert(c.from_host.end(), chunk, chunk + n);
        c.chunk_sizes.push_back(static_cast<std::size_t>(n));
        c.chunk_times.push_back(Clock::now());
      }
      changed_.notify_all();
      write_all(c.relay.get(), std::span(chunk, static_cast<std::size_t>(n)));
    }
    ::shutdown(c.relay.get(), SHUT_WR);
  }

  static void carry_down(Connection& c) {
    std::uint8_t chunk[4096];
    ssize_t n;
    while ((n = ::recv(c.relay.get(), chunk, sizeof chunk, 0)) > 0) {
      std::lock_guard lock(c.to_host);
      write_all(c.host.get(), std::span(chunk, static_cast<std::size_t>(n)));
    }
    ::shutdown(c.host.get(), SHUT_WR);
  }

  tavrik_net::tcp::SocketAddress relay_;
  tavrik_net::tcp::Socket listener_;
  std::string address_;
  std::thread accepting_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace tavrik_session::testing
