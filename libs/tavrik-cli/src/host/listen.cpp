// The host's listening socket.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "settle.hpp"
#include "tavrik-base/os_error.hpp"
#include "tavrik-base/text.hpp"

namespace tavrik::host {
namespace {

namespace tcp = tavrik_net::tcp;
using tavrik_net::NetError;

// Passed to listen() as the queue length for connections not yet accepted.
constexpr int kBacklog = 128;

// Turns the errno of a failed socket, bind or listen into a NetError. Permission, address-in-use
// and not-local errors name the address. EAGAIN, EWOULDBLOCK and ETIMEDOUT go through from_os, and
// any other code gets the OS's own text.
NetError listen_error(int code, const tcp::SocketAddress& address) {
  if (code == EACCES || code == EPERM) return NetError::failed("listen", "not permitted to bind " + address.text());
  if (code == EADDRINUSE) return NetError::failed("listen", address.text() + " is already in use");
  if (code == EADDRNOTAVAIL) return NetError::failed("listen", address.text() + " is not an address of this machine");
  if (code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT) return tavrik_net::error::from_os("listen", code);
  return NetError::message(fmt::format("cannot listen on {}: {}", address.text(), tavrik_base::os_error_text(code)));
}

// Why `text` (an address and its port) gave nothing to listen on, naming the part at fault.
NetError unresolved(std::string_view text, const NetError& error) {
  // The split is at the last colon, so IPv6 colons stay in the host: "[::1]:8080" gives host
  // "[::1]", which the bracket strip turns into "::1", and port "8080".
  const auto colon = text.rfind(':');
  std::string_view host = colon == std::string_view::npos ? text : text.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (host.size() >= 2 && host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  // The port must parse as a 16-bit unsigned number, so "70000" or "http" are reported as not a
  // port.
  const bool port_taken = tavrik_base::parse_unsigned<std::uint16_t>(port).has_value();
  std::string why;
  // Checks run from the port leftward: an empty port, then a bad port, then an empty host (":8080"
  // suggests "--bind 8080"), and only then a failed lookup.
  if (port.empty()) {
    why = "there is no port after the colon";
  } else if (!port_taken) {
    why = fmt::format("`{}` is not a port", port);
  } else if (tavrik_base::trim(host).empty()) {
    why = fmt::format("there is no address before the port. To listen on every address, give the port alone, as "
                      "in --bind {}",
                      port);
  } else {
    why = fmt::format("{} is not an address of this machine, nor a name it can look up ({})", host, error.text());
  }
  return NetError::message(fmt::format("cannot listen on {}: {}", text, why));
}

std::expected<tcp::Socket, NetError> bind_one(const tcp::SocketAddress& address) {
  // SOCK_CLOEXEC keeps the listening socket from being inherited across exec.
  tcp::Socket socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(listen_error(errno, address));
  // A host started again at once must not be kept off its port by the last run's closing connections.
  const int on = 1;
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // listen() runs only if bind() succeeded, so errno comes from whichever call failed.
  if (::bind(socket.get(), address.get(), address.length()) != 0 || ::listen(socket.get(), kBacklog) != 0) {
    return std::unexpected(listen_error(errno, address));
  }
  return socket;
}

}  // namespace

// Resolves the text and returns the first address that binds and listens, with the address
// actually bound as read back from the socket.
std::expected<Listening, NetError> listen_on(std::string_view text) {
  auto addresses = tcp::resolve(text);
  if (!addresses) return std::unexpected(unresolved(text, addresses.error()));
  std::optional<NetError> last;
  // A failure on one address is kept and the next one is tried; only the last such error is
  // reported if none succeeds.
  for (const auto& address : *addresses) {
    auto socket = bind_one(address);
    if (!socket) {
      last = std::move(socket.error());
      continue;
    }
    // getsockname gives the real local address, which differs from the request when, for example,
    // port 0 lets the kernel choose.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      return std::unexpected(tavrik_net::error::from_os("read the bound address", errno));
    }
    auto local = tcp::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&bound), length);
    if (!local) return std::unexpected(tavrik_net::error::from_os("read the bound address", EAFNOSUPPORT));
    return Listening{std::move(*socket), *local};
  }
  // Reached with no error recorded only when resolve returned an empty list.
  if (last) return std::unexpected(std::move(*last));
  return std::unexpected(NetError::message("listen: could not resolve to any addresses"));
}

}  // namespace tavrik::host
