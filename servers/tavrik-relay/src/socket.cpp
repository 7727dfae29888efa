/*
 * Reads and writes a connected socket without blocking inside recv or send. read_exact waits for
 * readiness through tavrik_base::wait_ready, then drains with MSG_DONTWAIT until the span is full.
 * send_now makes one non-blocking send and reports a partial write as an error. Two helpers set
 * TCP options.
 */
#include "tavrik-relay/socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace tavrik_relay {

ReadEnd read_exact(int fd, std::span<std::uint8_t> out, std::chrono::milliseconds per_wait,
                   std::optional<Clock::time_point> deadline) {
  std::size_t got = 0;
  while (got < out.size()) {
    Clock::duration wait = per_wait;
    // Each wait is the smaller of per_wait and the time left, e.g. 500 ms per wait with 200 ms
    // left waits 200 ms.
    if (deadline) wait = std::min(wait, *deadline - Clock::now());
    if (!tavrik_base::wait_ready(fd, POLLIN, wait)) return ReadEnd::timed_out;
    ssize_t n = ::recv(fd, out.data() + got, out.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // The peer closed early; bytes already received stay in out.
      return ReadEnd::closed;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return ReadEnd::failed;
    }
  }
  return ReadEnd::complete;
}

std::expected<void, tavrik_base::OsError> send_now(int fd, std::span<const std::uint8_t> bytes) {
  for (;;) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 && static_cast<std::size_t>(n) == bytes.size()) return {};
    if (n >= 0) return std::unexpected(tavrik_base::OsError::message("failed to write whole buffer"));
    // Only EINTR retries; EAGAIN from a full send buffer returns as an error.
    if (errno != EINTR) return std::unexpected(tavrik_base::OsError::from_errno());
  }
}

void set_no_delay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void set_keepalive(int fd) {
  // Probes begin after 60 s idle, repeat every 10 s, and six unanswered probes drop the
  // connection.
  int on = 1, idle = 60, interval = 10, count = 6;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace tavrik_relay
