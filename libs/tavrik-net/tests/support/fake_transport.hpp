#pragma once
// Scripted transport halves for tests that must see exactly what reaches the inner stream and
// control exactly how incoming bytes are cut into reads.

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "tavrik-net/transport.hpp"

namespace tavrik_net::testing {

class ScriptedReader final : public transport::TransportReader {
 public:
  // Each chunk is handed out by one recv (split further only by a small buffer).
  void add(std::vector<std::uint8_t> chunk) { chunks_.push_back(std::move(chunk)); }
  void add_close() { closed_ = true; }
  int calls() const { return calls_; }

  std::expected<std::size_t, NetError> recv(std::span<std::uint8_t> buffer, transport::Duration) override {
    ++calls_;
    if (chunks_.empty()) {
      if (closed_) return 0;
      return std::unexpected(NetError::timed_out());
    }
    auto& front = chunks_.front();
    std::size_t n = std::min(buffer.size(), front.size());
    std::memcpy(buffer.data(), front.data(), n);
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) chunks_.pop_front();
    return n;
  }
  void shutdown_both() override {}

 private:
  std::deque<std::vector<std::uint8_t>> chunks_;
  bool closed_ = false;
  int calls_ = 0;
};

class RecordingWriter final : public transport::TransportWriter {
 public:
  std::vector<std::vector<std::uint8_t>> sends;

  std::expected<void, NetError> send(std::span<const std::uint8_t> bytes) override {
    sends.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  std::expected<void, NetError> send_parts(std::span<const std::span<const std::uint8_t>> parts) override {
    std::vector<std::uint8_t> all;
    for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
    sends.push_back(std::move(all));
    return {};
  }
  void close() override {}
  std::expected<void, NetError> set_stall_limit(transport::Duration) override { return {}; }
};

}  // namespace tavrik_net::testing
