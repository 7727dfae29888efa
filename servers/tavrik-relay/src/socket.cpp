#include "tavrik-relay/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace tavrik_relay {
namespace {

// Milliseconds for poll(), rounded up so that a wait never ends before its limit.
int poll_ms(Clock::duration d) {
  if (d <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::min<long long>(ms, 1'000'000'000));
}

// Waits until `fd` is ready for `events`; false on time-out or a failed poll.
bool wait_ready(int fd, short events, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, poll_ms(until - Clock::now()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ReadEnd read_exact(int fd, std::span<std::uint8_t> out, std::chrono::milliseconds per_wait,
                   std::optional<Clock::time_point> deadline) {
  std::size_t got = 0;
  while (got < out.size()) {
    Clock::duration wait = per_wait;
    if (deadline) wait = std::min(wait, *deadline - Clock::now());
    if (wait <= Clock::duration::zero() || !wait_ready(fd, POLLIN, wait)) return ReadEnd::timed_out;
    ssize_t n = ::recv(fd, out.data() + got, out.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return ReadEnd::closed;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return ReadEnd::failed;
    }
  }
  return ReadEnd::complete;
}

bool send_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

Sent send_all_until(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  Sent sent;
  while (sent.bytes < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent.bytes, bytes.size() - sent.bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sent;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero() || !wait_ready(fd, POLLOUT, left)) return sent;
  }
  sent.complete = true;
  return sent;
}

bool send_now(int fd, std::span<const std::uint8_t> bytes) {
  for (;;) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n) == bytes.size();
    if (errno != EINTR) return false;
  }
}

std::expected<UniqueFd, tavrik_base::OsError> duplicate(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(tavrik_base::OsError::from_errno());
  return UniqueFd(copy);
}

std::optional<std::string> address_text(const sockaddr* address, socklen_t length) {
  char host[INET6_ADDRSTRLEN];
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    auto* a = reinterpret_cast<const sockaddr_in*>(address);
    if (!::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host)) return std::nullopt;
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(address);
    if (!::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host)) return std::nullopt;
    if (a->sin6_scope_id != 0) return fmt::format("[{}%{}]:{}", host, a->sin6_scope_id, ntohs(a->sin6_port));
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return std::nullopt;
}

std::string peer_text(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return "unknown";
  return address_text(reinterpret_cast<sockaddr*>(&storage), length).value_or("unknown");
}

std::optional<std::string> local_text(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return address_text(reinterpret_cast<sockaddr*>(&storage), length);
}

void set_no_delay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void set_keepalive(int fd) {
  int on = 1, idle = 60, interval = 10, count = 6;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace tavrik_relay
