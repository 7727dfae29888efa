/*
 * Parses, resolves and prints IPv4 and IPv6 socket addresses, and wraps the socket calls that
 * listen, send and wait on descriptors. SocketAddress holds a sockaddr_storage together with the
 * size of the one family it carries; parse, from_sockaddr and ask (through getsockname or
 * getpeername) fill it, while text, source and port read it back. resolve first tries a numeric
 * parse and only then getaddrinfo, writing the separately parsed port into each result. send_all
 * relies on the socket's own blocking, whereas send_all_until sends without blocking and uses
 * wait_ready and poll_timeout to wait out the time left before a deadline. Failures come back as
 * OsError values, not exceptions.
 */
#include "tavrik-base/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tavrik-base/text.hpp"

namespace tavrik_base {
namespace {

using Clock = std::chrono::steady_clock;

// A port written as plain digits: no sign, nothing empty.
std::optional<std::uint16_t> plain_port(std::string_view digits) {
  // Both an empty text and a leading '+' are refused here. resolve picks between this function and
  // a bare parse_unsigned according to PortSign, so this check is what separates the two modes.
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  return parse_unsigned<std::uint16_t>(digits);
}

// call is getsockname or getpeername. length starts at the full storage size and the call lowers
// it to the real address size, which from_sockaddr then checks against the family. A failing call,
// such as getpeername on an unconnected socket, gives nullopt.
std::optional<SocketAddress> ask(int fd, int (*call)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (call(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return std::nullopt;
  return SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
}

}  // namespace

// Only AF_INET and AF_INET6 are accepted, and only when length covers the whole structure of that
// family. length_ becomes the family's own size rather than the length passed in, so trailing
// bytes are not copied.
std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* addr, socklen_t length) {
  if (addr == nullptr) return std::nullopt;
  SocketAddress out;
  if (addr->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    out.length_ = sizeof(sockaddr_in);
  } else if (addr->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    out.length_ = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  std::memcpy(&out.storage_, addr, out.length_);
  return out;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // Splitting at the last colon keeps the inner colons of "[::1]:80" in the host. A bare IPv6 text
  // such as "::1:80" splits into host "::1" and port 80, then fails as IPv4 below and gives
  // nullopt.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port = plain_port(text.substr(colon + 1));
  if (!port) return std::nullopt;

  SocketAddress out;
  // Brackets mark IPv6. Example: "[fe80::1%2]:8080" gives address fe80::1, scope 2, port 8080.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inside = host.substr(1, host.size() - 2);
    std::uint32_t scope = 0;
    // The zone after '%' is read only as a number, under the same non-empty, no-sign rule as the
    // port. Without a '%' the scope stays 0.
    if (auto percent = inside.find('%'); percent != std::string_view::npos) {
      std::string_view scope_text = inside.substr(percent + 1);
      if (scope_text.empty() || scope_text.front() == '+') return std::nullopt;
      auto parsed = parse_unsigned<std::uint32_t>(scope_text);
      if (!parsed) return std::nullopt;
      scope = *parsed;
      inside = inside.substr(0, percent);
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(*port);
    a.sin6_scope_id = scope;
    // inet_pton needs a NUL-terminated string, hence the temporary std::string.
    if (inet_pton(AF_INET6, std::string(inside).c_str(), &a.sin6_addr) != 1) return std::nullopt;
    std::memcpy(&out.storage_, &a, sizeof a);
    out.length_ = sizeof a;
    return out;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  // Without brackets the host must be a dotted IPv4 literal. Names fail here and are left to
  // resolve.
  if (inet_pton(AF_INET, std::string(host).c_str(), &a.sin_addr) != 1) return std::nullopt;
  std::memcpy(&out.storage_, &a, sizeof a);
  out.length_ = sizeof a;
  return out;
}

std::optional<SocketAddress> SocketAddress::local_of(int fd) { return ask(fd, ::getsockname); }
std::optional<SocketAddress> SocketAddress::peer_of(int fd) { return ask(fd, ::getpeername); }

// Suits log text. A descriptor whose peer cannot be read gives "unknown" instead of an error.
std::string SocketAddress::peer_text(int fd) {
  auto peer = peer_of(fd);
  return peer ? peer->text() : "unknown";
}

// Any other family gives 0.
std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

// For any other family the port is left untouched and nothing is reported.
void SocketAddress::set_port(std::uint16_t port) {
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
}

// Writes the same shape that parse reads, so the result parses back to an equal address; for
// example "[fe80::1%2]:8080". The scope is printed only when it is non-zero.
std::string SocketAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    auto a = reinterpret_cast<const sockaddr_in*>(&storage_);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (family() == AF_INET6) {
    auto a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    if (a->sin6_scope_id != 0) return fmt::format("[{}%{}]:{}", buf, a->sin6_scope_id, ntohs(a->sin6_port));
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  return "unknown";
}

// Gives the address without port or scope. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is printed
// as plain dotted IPv4, the same way a real IPv4 peer is printed. Any other IPv6 address is cut to
// its /64; for example 2001:db8:1:2:3:4:5:6 gives "2001:db8:1:2::/64".
std::string SocketAddress::source() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (family() == AF_INET6) {
    in6_addr block = reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr;
    const std::uint8_t* b = block.s6_addr;
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, sizeof mapped) == 0) return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    // Works on a local copy, so storage_ itself keeps the full address.
    std::memset(block.s6_addr + 8, 0, 8);
    inet_ntop(AF_INET6, &block, buf, sizeof buf);
    return fmt::format("{}/64", buf);
  }
  return "unknown";
}

std::expected<std::vector<SocketAddress>, OsError> resolve(std::string_view target, PortSign sign) {
  if (auto numeric = SocketAddress::parse(target)) return std::vector<SocketAddress>{*numeric};

  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(OsError::message("invalid socket address"));
  std::string_view port_text = target.substr(colon + 1);
  auto port = sign == PortSign::plus_allowed ? parse_unsigned<std::uint16_t>(port_text) : plain_port(port_text);
  if (!port) return std::unexpected(OsError::message("invalid port value"));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string host(target.substr(0, colon));
  // The service is passed as null and the port is set afterwards on each result. EAI_SYSTEM means
  // the cause is in errno; any other code is turned into its gai_strerror text.
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(OsError::from_errno());
    return std::unexpected(OsError::message(gai_strerror(rc)));
  }
  std::vector<SocketAddress> out;
  // Entries of other families are skipped and duplicates are not removed. The vector can therefore
  // be empty while still counting as success.
  for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
    auto address = SocketAddress::from_sockaddr(p->ai_addr, p->ai_addrlen);
    if (!address) continue;
    address->set_port(*port);
    out.push_back(*address);
  }
  freeaddrinfo(list);
  return out;
}

// SOCK_CLOEXEC keeps the socket from passing into exec'd children, and the result of setting
// SO_REUSEADDR is not checked. On a bind or listen failure the Fd going out of scope closes the
// socket. The backlog is fixed at 128.
std::expected<Fd, OsError> listen_on(const SocketAddress& address) {
  Fd socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(OsError::from_errno());
  int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(socket.get(), address.get(), address.length()) != 0 || ::listen(socket.get(), 128) != 0) {
    return std::unexpected(OsError::from_errno());
  }
  return socket;
}

std::expected<Fd, OsError> duplicate(int fd) {
  // A minimum of 3 keeps the copy off descriptors 0, 1 and 2, even when one of those is closed.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::unexpected(OsError::from_errno());
  return Fd(copy);
}

// MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of SIGPIPE. Partial sends
// are continued from where they stopped and EINTR is retried; whether a call blocks depends on the
// socket's mode.
std::expected<void, OsError> send_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    } else if (n == 0) {
      return std::unexpected(OsError::message("failed to write whole buffer"));
    } else if (errno != EINTR) {
      return std::unexpected(OsError::from_errno());
    }
  }
  return {};
}

// MSG_DONTWAIT makes every call non-blocking whatever the socket's mode. On EAGAIN the function
// waits for POLLOUT only for the time left. sent.bytes counts what went out even when an error is
// set, and a deadline already past ends with EAGAIN after the first full buffer.
Sent send_all_until(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  Sent sent;
  while (sent.bytes < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent.bytes, bytes.size() - sent.bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      sent.error = OsError::message("failed to write whole buffer");
      return sent;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      sent.error = OsError::from_errno();
      return sent;
    }
    if (!wait_ready(fd, POLLOUT, deadline - Clock::now())) {
      sent.error = OsError::from_code(EAGAIN);
      return sent;
    }
  }
  return sent;
}

// Example: 1.5 s gives {1, 500000}. 500 ns truncates to 0 µs and is then raised to 1. A
// non-positive duration gives {0, 0}.
timeval socket_timeout(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return timeval{0, 0};
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  // Zero would mean "never" to the socket.
  if (us == 0) us = 1;
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

int poll_timeout(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return 0;
  // Rounding up keeps the wait from ending early: 1 ns becomes 1 ms. The cap keeps the value
  // within int.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
  return static_cast<int>(std::min<long long>(ms, 1'000'000'000));
}

// The end time is fixed once, so each retry after EINTR waits only for what is left. The result is
// false on timeout, on a poll error, or when limit is not positive. revents is not inspected, so
// POLLERR or POLLHUP also count as ready, and the next send reports the problem.
bool wait_ready(int fd, short events, std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) return false;
  const auto until = Clock::now() + limit;
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, poll_timeout(until - Clock::now()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace tavrik_base
