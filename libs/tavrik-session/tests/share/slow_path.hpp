#pragma once
// A TCP relay on 127.0.0.1 that stands for a poor network between a viewer and a host: each
// direction holds its bytes back for a delay and lets them through at a limited rate, both
// changeable while connections run, and every connection through it can be cut at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tavrik-net/tcp.hpp"

namespace tavrik_session::testing {

class SlowPath {
 public:
  struct Direction {
    std::atomic<std::int64_t> delay_micros{0};
    std::atomic<std::uint64_t> bytes_per_second{0};  // 0: as fast as it goes
  };

  // Forwards every connection made to `address()` to `target`.
  explicit SlowPath(tavrik_net::tcp::SocketAddress target);
  ~SlowPath();
  SlowPath(const SlowPath&) = delete;
  SlowPath& operator=(const SlowPath&) = delete;

  const tavrik_net::tcp::SocketAddress& address() const { return address_; }
  Direction& to_target() { return to_target_; }
  Direction& from_target() { return from_target_; }
  // Sets both directions.
  void set(std::chrono::microseconds delay, std::uint64_t bytes_per_second);

  // Closes every connection through it now, with no goodbye on either side.
  void cut();

  struct Pump;

 private:
  void accept_loop();

  tavrik_net::tcp::SocketAddress target_;
  tavrik_net::tcp::SocketAddress address_;
  tavrik_net::tcp::Socket listener_;
  Direction to_target_;
  Direction from_target_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Pump>> pumps_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tavrik_session::testing
