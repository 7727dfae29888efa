// The route rule, name resolution and connecting one socket.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tavrik-base/os_error.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-net/tcp.hpp"

namespace tavrik_net::tcp {

// Any family other than AF_INET is read as IPv6. IPv4 counts as local for 10/8, 127/8, 172.16/12,
// 192.168/16 and 169.254/16. For 172, masking the second octet with 0xF0 keeps 16 to 31:
// 172.20.x.x gives 20 & 0xF0 = 16, so it is local, while 172.32.x.x gives 32, so it goes out over
// Tcp.
Route route_for(const SocketAddress& peer) {
  if (peer.family() == AF_INET) {
    auto a = reinterpret_cast<const sockaddr_in*>(peer.get());
    // sin_addr is in network order, so b[0] is the first dotted octet.
    auto b = reinterpret_cast<const std::uint8_t*>(&a->sin_addr);
    bool local = b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
                 (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
    return local ? Route::LocalNetwork : Route::Tcp;
  }
  auto a = reinterpret_cast<const sockaddr_in6*>(peer.get());
  const std::uint8_t* b = a->sin6_addr.s6_addr;
  bool loopback = IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
  // The mask matches fe80::/10: second bytes 0x80 through 0xBF.
  bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  // Clearing the low bit matches fc00::/7, so both fc and fd prefixes count.
  bool unique_local = (b[0] & 0xFE) == 0xFC;
  return loopback || link_local || unique_local ? Route::LocalNetwork : Route::Ipv6;
}

// A failure from the shared resolver comes back as a NetError that keeps only its text.
std::expected<std::vector<SocketAddress>, NetError> resolve(std::string_view target) {
  auto addresses = tavrik_base::resolve(target, tavrik_base::PortSign::plus_allowed);
  if (!addresses) return std::unexpected(NetError::message(addresses.error().text()));
  return std::move(*addresses);
}

std::expected<Socket, NetError> connect_socket(const SocketAddress& address, Duration timeout) {
  // A zero or negative timeout is refused before any socket is made.
  if (timeout <= Duration::zero()) return std::unexpected(NetError::message("cannot set a 0 duration timeout"));
  auto connecting = start_connect(address);
  if (!connecting) return std::unexpected(std::move(connecting.error()));
  return finish_connect(std::move(*connecting), timeout);
}

namespace {

// The error a socket that answered polling carries: 0 once it connected.
std::expected<int, NetError> connect_error(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  // A failing getsockopt is reported as its own error, apart from any error the connect left
  // pending.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return std::unexpected(NetError::message(tavrik_base::os_error_text(errno)));
  }
  return error;
}

}  // namespace

// The socket is non-blocking, so connect returns at once. `connected` tells `finish_connect`
// whether it still has to wait.
std::expected<Connecting, NetError> start_connect(const SocketAddress& address) {
  Socket socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return std::unexpected(NetError::message(tavrik_base::os_error_text(errno)));
  if (::connect(socket.get(), address.get(), address.length()) == 0) return Connecting{std::move(socket), true};
  if (errno != EINPROGRESS) return std::unexpected(NetError::message(tavrik_base::os_error_text(errno)));
  // On loopback the handshake has run by the time connect returns, though it still says it is
  // under way: a look without waiting tells.
  pollfd pfd{socket.get(), POLLOUT, 0};
  // Both not ready (0) and a failed poll (-1) leave the connect pending, for `finish_connect` to
  // wait on.
  if (::poll(&pfd, 1, 0) != 1) return Connecting{std::move(socket), false};
  auto error = connect_error(socket.get());
  if (!error) return std::unexpected(std::move(error.error()));
  // A pending error, such as a refused connection, fails the connect here rather than in
  // `finish_connect`.
  if (*error != 0) return std::unexpected(NetError::message(tavrik_base::os_error_text(*error)));
  return Connecting{std::move(socket), true};
}

std::expected<Socket, NetError> finish_connect(Connecting connecting, Duration timeout) {
  Socket socket = std::move(connecting.socket);
  if (!connecting.connected) {
    // The time left is worked out again on each pass against one deadline, so interrupts and early
    // wake-ups never stretch the total wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) return std::unexpected(NetError::message("connection timed out"));
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // With 1.5 s left, ns is 1,500,000,000, which gives ts = {1, 500000000}.
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      pollfd pfd{socket.get(), POLLOUT, 0};
      int n = ppoll(&pfd, 1, &ts, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(NetError::message(tavrik_base::os_error_text(errno)));
      }
      if (n == 0) continue;  // the deadline check above reports it
      auto error = connect_error(socket.get());
      if (!error) return std::unexpected(std::move(error.error()));
      if (*error != 0) return std::unexpected(NetError::message(tavrik_base::os_error_text(*error)));
      // Writable with SO_ERROR 0 means the handshake finished.
      break;
    }
  }
  // The socket is made blocking again before it is handed out, because SO_RCVTIMEO and SO_SNDTIMEO
  // time-outs only bound blocking calls.
  int flags = fcntl(socket.get(), F_GETFL);
  if (flags < 0 || fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(NetError::message(tavrik_base::os_error_text(errno)));
  }
  return socket;
}

}  // namespace tavrik_net::tcp
