#pragma once
// The socket plumbing every program of ours shares, the relay as much as the network library:
// socket addresses and their text, name resolution, listening, whole writes, and the conversion
// of a duration into the time-outs the system calls take.

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-base/fd.hpp"
#include "tavrik-base/os_error.hpp"

namespace tavrik_base {

// An IPv4 or IPv6 socket address.
class SocketAddress {
 public:
  SocketAddress() = default;
  // Gives nothing for a family other than IPv4 and IPv6, or a length too short for its family.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* addr, socklen_t length);
  // Numeric forms only: "a.b.c.d:port" and "[v6]:port" or "[v6%scope]:port" (scope in decimal).
  static std::optional<SocketAddress> parse(std::string_view text);
  // The near and the far end of a socket; nothing when the system will not say or the family is
  // neither IPv4 nor IPv6.
  static std::optional<SocketAddress> local_of(int fd);
  static std::optional<SocketAddress> peer_of(int fd);
  // The far end's text, or "unknown" when it cannot be read.
  static std::string peer_text(int fd);

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t length() const { return length_; }
  int family() const { return storage_.ss_family; }
  std::uint16_t port() const;
  void set_port(std::uint16_t port);

  // "a.b.c.d:port", or "[v6]:port" with "%scope" inside the brackets when the scope is not zero.
  std::string text() const;
  // What a limit per source counts by: the address without its port, an IPv6 one by its /64 (the
  // block one subscriber is usually given: "2001:db8:1:2::/64"), an IPv4-mapped one as IPv4.
  std::string source() const;

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

// How the port of a name to resolve may be written: plain decimal digits, or digits after one
// optional '+' (as `parse_unsigned` reads numbers). Numeric addresses always take plain digits.
enum class PortSign : std::uint8_t { digits_only, plus_allowed };

// "host:port" or a numeric socket address: numeric forms first, then the system resolver on the
// text split at its last colon (IPv4 and IPv6 answers, in its order). Failures: "invalid socket
// address" (no colon), "invalid port value", or the resolver's own text.
std::expected<std::vector<SocketAddress>, OsError> resolve(std::string_view target, PortSign sign);

// A stream socket (close-on-exec) bound to `address` and listening with a backlog of 128. Address
// reuse is on, so a port whose last connections still wait out their close is taken again at once.
std::expected<Fd, OsError> listen_on(const SocketAddress& address);

// A second descriptor of the same open file, close-on-exec and above the standard descriptors.
std::expected<Fd, OsError> duplicate(int fd);

// Writes every byte, blocking as long as it takes and retrying interrupted and short writes; a
// peer that has gone is an error, never a SIGPIPE.
std::expected<void, OsError> send_all(int fd, std::span<const std::uint8_t> bytes);

// What a bounded write achieved: how many bytes went out (so a caller can tell a clean failure,
// nothing written, from a torn message) and why not all of them did.
struct Sent {
  std::size_t bytes = 0;
  std::optional<OsError> error;  // nothing: every byte went out

  bool complete() const { return !error.has_value(); }
};

// Writes every byte before `deadline` without ever blocking past it; running out of time is
// EAGAIN.
Sent send_all_until(int fd, std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point deadline);

// The duration as a socket time-out (SO_RCVTIMEO, SO_SNDTIMEO). Zero or less is the zero time-out,
// which the system reads as "never"; any positive duration waits at least a microsecond.
timeval socket_timeout(std::chrono::nanoseconds duration);

// The duration as poll()'s time-out: whole milliseconds rounded up, so that a wait never ends
// before its limit; zero or less does not wait.
int poll_timeout(std::chrono::nanoseconds duration);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) within `limit`, through interruptions.
// False on time-out or a failed poll.
bool wait_ready(int fd, short events, std::chrono::nanoseconds limit);

}  // namespace tavrik_base
