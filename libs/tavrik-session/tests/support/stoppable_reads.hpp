#pragma once
// A machine that stops reading, played over a real TCP connection: its reading half can be stopped,
// and what piles up on either end of a connection on loopback can be looked at.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "tavrik-net/transport.hpp"

namespace tavrik_session::testing {

// A TCP connection whose reading half can be stopped: from then on nothing is taken from the
// connection, as by a machine that no longer reads, and what the other end writes piles up in
// front of it until that end can write no more.
class StoppableReads final : public tavrik_net::transport::Transport {
 public:
  StoppableReads(std::unique_ptr<tavrik_net::transport::Transport> inner, std::shared_ptr<std::atomic<bool>> stopped)
      : inner_(std::move(inner)), stopped_(std::move(stopped)) {}

  std::string_view name() const override { return inner_->name(); }
  tavrik_net::transport::TransportFacts facts() const override { return inner_->facts(); }
  std::string peer() const override { return inner_->peer(); }
  std::expected<tavrik_net::transport::Halves, tavrik_net::NetError> split() override {
    auto halves = inner_->split();
    if (halves) halves->reader = std::make_unique<Reader>(std::move(halves->reader), stopped_);
    return halves;
  }

 private:
  class Reader final : public tavrik_net::transport::TransportReader {
   public:
    Reader(std::unique_ptr<tavrik_net::transport::TransportReader> inner, std::shared_ptr<std::atomic<bool>> stopped)
        : inner_(std::move(inner)), stopped_(std::move(stopped)) {}
    std::expected<std::size_t, tavrik_net::NetError> recv(std::span<std::uint8_t> buffer,
                                                          tavrik_net::transport::Duration timeout) override {
      if (!stopped_->load()) return inner_->recv(buffer, timeout);
      std::this_thread::sleep_for(std::min<tavrik_net::transport::Duration>(timeout, std::chrono::milliseconds(50)));
      return std::unexpected(tavrik_net::NetError::timed_out());
    }
    void shutdown_both() override { inner_->shutdown_both(); }

   private:
    std::unique_ptr<tavrik_net::transport::TransportReader> inner_;
    std::shared_ptr<std::atomic<bool>> stopped_;
  };

  std::unique_ptr<tavrik_net::transport::Transport> inner_;
  std::shared_ptr<std::atomic<bool>> stopped_;
};

// What waits in this machine's open TCP connection bound to 127.0.0.1:`port`, as /proc/net/tcp
// shows it: given to send and not yet taken by the other end (`unsent`), or received and not yet
// read (`unread`); -1 when there is no such connection.
struct TcpQueues {
  long unsent = -1;
  long unread = -1;
};
inline TcpQueues tcp_queues(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address != local || state != "01") continue;  // a listener, or a connection not open
    const auto colon = queues.find(':');
    if (colon == std::string::npos) return {};
    return {std::stol(queues.substr(0, colon), nullptr, 16), std::stol(queues.substr(colon + 1), nullptr, 16)};
  }
  return {};
}

}  // namespace tavrik_session::testing
