#pragma once
// A transport whose peer is a byte string: reads hand it out in pieces, then the end; writes
// vanish. Nothing waits, so a fuzz input runs to its end at once.

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "tavrik-net/transport.hpp"

namespace fuzz_net {

using namespace tavrik_net;

class MemoryReader final : public transport::TransportReader {
 public:
  // With `waiting`, the bytes are there at once for try_recv too, as on a busy socket.
  MemoryReader(std::span<const std::uint8_t> bytes, std::size_t piece, bool waiting = false)
      : bytes_(bytes), piece_(piece), waiting_(waiting) {}
  std::expected<std::size_t, NetError> recv(std::span<std::uint8_t> buffer, transport::Duration) override {
    std::size_t n = std::min({buffer.size(), bytes_.size(), piece_});
    if (n == 0) return 0;
    std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
  }
  std::optional<std::expected<std::size_t, NetError>> try_recv(std::span<std::uint8_t> buffer) override {
    if (!waiting_) return std::nullopt;
    return recv(buffer, {});
  }
  void shutdown_both() override {}

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t piece_;
  bool waiting_;
};

class NullWriter final : public transport::TransportWriter {
 public:
  std::expected<void, NetError> send(std::span<const std::uint8_t>) override { return {}; }
  std::expected<void, NetError> send_parts(std::span<const std::span<const std::uint8_t>>) override { return {}; }
  void close() override {}
  std::expected<void, NetError> set_stall_limit(transport::Duration) override { return {}; }
};

class MemoryTransport final : public transport::Transport {
 public:
  MemoryTransport(std::span<const std::uint8_t> bytes, std::size_t piece, bool encrypted)
      : bytes_(bytes), piece_(piece), encrypted_(encrypted) {}
  std::string_view name() const override { return "memory"; }
  transport::TransportFacts facts() const override {
    return {0, transport::Route::LocalNetwork, encrypted_, true};
  }
  std::string peer() const override { return "fuzz"; }
  std::expected<transport::Halves, NetError> split() override {
    return transport::Halves{std::make_unique<MemoryReader>(bytes_, piece_), std::make_unique<NullWriter>()};
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t piece_;
  bool encrypted_;
};

// The first byte picks how finely the rest arrives (1 to 256 bytes per read).
inline std::size_t piece_from(std::span<const std::uint8_t>& data) {
  if (data.empty()) return 1;
  std::size_t piece = std::size_t{data[0]} + 1;
  data = data.subspan(1);
  return piece;
}

}  // namespace fuzz_net
