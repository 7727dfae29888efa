#pragma once
// A UDP socket on a loopback address, port 0, standing in for a router or a STUN server: the test
// reads what arrived and answers by hand, or lets a thread answer every datagram by a rule.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavrik-base/fd.hpp"
#include "tavrik-crypto/hex.hpp"
#include "tavrik-net/ip_address.hpp"

namespace tavrik_net::testing {

using Bytes = std::vector<std::uint8_t>;

// "02 01 00 00" and the like: hex digits, spaces ignored. A typo in a test fails loudly.
inline Bytes hex(std::string_view text) {
  std::string digits;
  std::copy_if(text.begin(), text.end(), std::back_inserter(digits), [](char c) { return c != ' ' && c != '\n'; });
  auto bytes = tavrik_crypto::from_hex(digits);
  if (!bytes) throw std::invalid_argument("bad hex in a test: " + std::string(text));
  return *bytes;
}

struct Datagram {
  Bytes bytes;
  sockaddr_in from{};
};

class UdpPeer {
 public:
  // Given the datagram and how many came before it; nothing keeps the peer silent.
  using Rule = std::function<std::optional<Bytes>(const Datagram&, std::size_t index)>;

  // On `address` at `port` (0: any free one).
  explicit UdpPeer(const char* address = "127.0.0.1", std::uint16_t port = 0)
      : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&a), &length);
    address_ = a;
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  ~UdpPeer() { stop(); }

  std::uint16_t port() const { return ntohs(address_.sin_port); }
  ip::V4 address() const {
    ip::V4 out;
    std::memcpy(out.data(), &address_.sin_addr, out.size());
    return out;
  }

  // The next datagram within `wait` (zero: only one already waiting).
  std::optional<Datagram> receive(std::chrono::milliseconds wait) {
    pollfd pfd{socket_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    return read_one();
  }

  void send_to(std::span<const std::uint8_t> bytes, const sockaddr_in& to) {
    ::sendto(socket_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // Answers every datagram on a thread of its own until `stop`; each one is kept for `received`.
  void serve(Rule rule) {
    thread_ = std::thread([this, rule = std::move(rule)] {
      for (std::size_t index = 0;; ++index) {
        pollfd pfds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(pfds, 2, -1) < 0 || (pfds[1].revents & POLLIN) != 0) return;
        auto got = read_one();
        if (!got) return;
        {
          std::lock_guard lock(mutex_);
          received_.push_back(*got);
        }
        if (auto answer = rule(*got, index)) send_to(*answer, got->from);
      }
    });
  }

  void stop() {
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

  // What the serving thread has seen so far.
  std::vector<Datagram> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::optional<Datagram> read_one() {
    Datagram got;
    got.bytes.resize(2048);
    socklen_t length = sizeof got.from;
    ssize_t n = ::recvfrom(socket_.get(), got.bytes.data(), got.bytes.size(), 0,
                           reinterpret_cast<sockaddr*>(&got.from), &length);
    if (n < 0) return std::nullopt;
    got.bytes.resize(static_cast<std::size_t>(n));
    return got;
  }

  tavrik_base::Fd socket_;
  tavrik_base::Fd wake_{::eventfd(0, EFD_CLOEXEC)};
  sockaddr_in address_{};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Datagram> received_;
};

}  // namespace tavrik_net::testing
