#pragma once
// Scripted transport halves for tests that must see exactly what reaches the inner stream and
// control exactly how incoming bytes are cut into reads.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "tavrik-net/transport.hpp"

namespace tavrik_net::testing {

class ScriptedReader final : public transport::TransportReader {
 public:
  // Each chunk is handed out by one recv (split further only by a small buffer).
  void add(std::vector<std::uint8_t> chunk) { chunks_.push_back(std::move(chunk)); }
  void add_close() { closed_ = true; }
  // Once the chunks are taken, reads fail with this rather than time out.
  void add_failure(NetError error) { failure_ = std::move(error); }
  // Lets try_recv take chunks too, as from a socket where they are already waiting.
  void let_try() { tries_allowed_ = true; }
  int calls() const { return calls_; }
  int tries() const { return tries_; }

  std::expected<std::size_t, NetError> recv(std::span<std::uint8_t> buffer, transport::Duration) override {
    ++calls_;
    if (chunks_.empty() && !closed_ && !failure_) return std::unexpected(NetError::timed_out());
    return take(buffer);
  }
  std::optional<std::expected<std::size_t, NetError>> try_recv(std::span<std::uint8_t> buffer) override {
    if (!tries_allowed_ || (chunks_.empty() && !closed_ && !failure_)) return std::nullopt;
    ++tries_;
    return take(buffer);
  }
  void shutdown_both() override {}

 private:
  std::expected<std::size_t, NetError> take(std::span<std::uint8_t> buffer) {
    if (chunks_.empty()) {
      if (failure_) return std::unexpected(*failure_);
      return 0;
    }
    auto& front = chunks_.front();
    std::size_t n = std::min(buffer.size(), front.size());
    std::memcpy(buffer.data(), front.data(), n);
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) chunks_.pop_front();
    return n;
  }

  std::deque<std::vector<std::uint8_t>> chunks_;
  bool closed_ = false;
  std::optional<NetError> failure_;
  bool tries_allowed_ = false;
  int calls_ = 0;
  int tries_ = 0;
};

class RecordingWriter final : public transport::TransportWriter {
 public:
  std::vector<std::vector<std::uint8_t>> sends;
  // Sends from the one with this index on fail, and are not recorded.
  std::size_t fail_from = SIZE_MAX;
  std::size_t attempts = 0;
  // What sends_at_once() says.
  bool at_once = false;

  std::expected<void, NetError> send(std::span<const std::uint8_t> bytes) override {
    if (attempts++ >= fail_from) return std::unexpected(NetError::link_closed("the peer went away"));
    sends.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  std::expected<void, NetError> send_parts(std::span<const std::span<const std::uint8_t>> parts) override {
    std::vector<std::uint8_t> all;
    for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
    return send(all);
  }
  void close() override {}
  std::expected<void, NetError> set_stall_limit(transport::Duration) override { return {}; }
  bool sends_at_once() const override { return at_once; }
};

}  // namespace tavrik_net::testing
