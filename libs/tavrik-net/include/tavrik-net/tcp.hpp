#pragma once
// TCP: the only transport that sits directly on the operating system. Every direct or relayed
// connection ends in `TcpTransport::adopt`.

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-base/fd.hpp"
#include "tavrik-base/socket.hpp"
#include "tavrik-net/transport.hpp"

namespace tavrik_net::tcp {

using transport::Duration;
using transport::Route;

inline constexpr std::uint16_t default_port = 7707;

// An owned socket descriptor and an IPv4 or IPv6 socket address: the house's own, shared with
// every program that opens sockets.
using Socket = tavrik_base::Fd;
using SocketAddress = tavrik_base::SocketAddress;

// Route of a direct connection by the peer's address: 0 for private, loopback and link-local
// peers, 1 for any other IPv6 peer (an IPv4-mapped one included), 5 for any other IPv4 peer.
Route route_for(const SocketAddress& peer);

// Resolves "host:port" or a numeric socket address (numeric forms first, then the system
// resolver on the text split at its last colon; the port may carry one '+'). The error is a
// `NetError::Message` whose text is the reason, e.g. "invalid port value".
std::expected<std::vector<SocketAddress>, NetError> resolve(std::string_view target);

// Connects one socket (close-on-exec) within `timeout`. The error is a `NetError::Message` whose
// text is the failure: the operating system's text, or "connection timed out".
std::expected<Socket, NetError> connect_socket(const SocketAddress& address, Duration timeout);

// `connect_socket` in two steps, for a caller that must not wait: `start_connect` starts it and
// never waits; `connected` says whether it already is, as a connection to this machine is by the
// time the call returns. The socket is non-blocking until `finish_connect`, which waits within
// `timeout` for one still under way and gives it back blocking. Errors as `connect_socket`'s.
struct Connecting {
  Socket socket;
  bool connected = false;
};
std::expected<Connecting, NetError> start_connect(const SocketAddress& address);
std::expected<Socket, NetError> finish_connect(Connecting connecting, Duration timeout);

class TcpReader final : public transport::TransportReader {
 public:
  explicit TcpReader(Socket socket) : socket_(std::move(socket)) {}
  std::expected<std::size_t, NetError> recv(std::span<std::uint8_t> buffer, Duration timeout) override;
  std::optional<std::expected<std::size_t, NetError>> try_recv(std::span<std::uint8_t> buffer) override;
  void shutdown_both() override;

 private:
  Socket socket_;
  std::optional<Duration> timeout_;  // the receive time-out last set on the socket
};

class TcpWriter final : public transport::TransportWriter {
 public:
  explicit TcpWriter(Socket socket) : socket_(std::move(socket)) {}
  std::expected<void, NetError> send(std::span<const std::uint8_t> bytes) override;
  std::expected<void, NetError> send_parts(std::span<const std::span<const std::uint8_t>> parts) override;
  void close() override;
  // A failure is `NetError::Io` "set the write timeout".
  std::expected<void, NetError> set_stall_limit(Duration limit) override;
  // The socket's send buffer has room (it polls writable).
  bool sends_at_once() const override;

 private:
  Socket socket_;
};

class TcpTransport final : public transport::Transport {
 public:
  // Takes a connected socket: switches Nagle off (on failure the socket is closed and the error
  // carries "disable Nagle") and notes the peer's address text.
  static std::expected<std::unique_ptr<TcpTransport>, NetError> adopt(Socket socket, Route route);

  std::string_view name() const override { return "tcp"; }
  transport::TransportFacts facts() const override;
  std::string peer() const override { return peer_; }
  std::expected<transport::Halves, NetError> split() override;

 private:
  TcpTransport(Socket socket, std::string peer, Route route)
      : socket_(std::move(socket)), peer_(std::move(peer)), route_(route) {}

  Socket socket_;
  std::string peer_;
  Route route_;
};

// The text `connect` dials: ":7707" is added when the text has no ':' or ends with ']', so a bare
// name or a bracketed IPv6 address gets the default port.
std::string dial_target(std::string_view address);

// Opens a TCP connection to the first answering address of `dial_target(address)`, each
// candidate limited by `timeout`.
std::expected<std::unique_ptr<transport::Transport>, NetError> connect(std::string_view address, Duration timeout);

// The second half of `connect`: tries `candidates` in order; when all fail, the error names the
// last one and its failure.
std::expected<std::unique_ptr<transport::Transport>, NetError> connect_candidates(
    std::span<const SocketAddress> candidates, Duration timeout);

}  // namespace tavrik_net::tcp
