#pragma once
// Owned descriptors and the few socket operations the relay needs: exact reads and whole writes
// with time limits, duplicates, peer texts and the per-connection options.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "tavrik-base/os_error.hpp"

namespace tavrik_relay {

// One descriptor, closed when the owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

using Clock = std::chrono::steady_clock;

enum class ReadEnd { complete, closed, timed_out, failed };

// Reads exactly `out.size()` bytes and never more. Each wait for data lasts at most `per_wait`;
// with a deadline the whole read also ends there. End of stream part-way counts as `closed`.
ReadEnd read_exact(int fd, std::span<std::uint8_t> out, std::chrono::milliseconds per_wait,
                   std::optional<Clock::time_point> deadline = std::nullopt);

// Writes every byte, blocking as long as it takes. False when the connection fails.
bool send_all(int fd, std::span<const std::uint8_t> bytes);

// Writes every byte before `deadline` without ever blocking past it. Gives how many bytes went
// out, so that a caller can tell a clean failure (nothing written) from a torn message.
struct Sent {
  std::size_t bytes = 0;
  bool complete = false;
};
Sent send_all_until(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline);

// Writes a short message only if it fits at once; a peer is never waited for. The relay's answers
// go to connections whose send buffers are empty, so this fails only when the peer is gone.
bool send_now(int fd, std::span<const std::uint8_t> bytes);

// A second descriptor of the same socket, close-on-exec.
std::expected<UniqueFd, tavrik_base::OsError> duplicate(int fd);

// "1.2.3.4:5" or "[::1]:5" ("[fe80::1%2]:5" with a scope); nullopt for other families.
std::optional<std::string> address_text(const sockaddr* address, socklen_t length);
// The remote end's address text, or "unknown" when it cannot be read.
std::string peer_text(int fd);
// The local end's address text, if readable.
std::optional<std::string> local_text(int fd);

// Failures of these are ignored by design: a connection works without them.
void set_no_delay(int fd);
// Probes an idle connection so that one whose far end vanished without a word is noticed within
// a few minutes (about 60 s idle, then every 10 s, 6 probes).
void set_keepalive(int fd);

}  // namespace tavrik_relay
