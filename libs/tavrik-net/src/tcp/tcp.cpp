// The TCP transport: adopting a connected socket, its two halves, and dialling an address text.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <vector>

#include "tavrik-net/tcp.hpp"

namespace tavrik_net::tcp {
namespace {

constexpr std::uint64_t tcp_word = 262144;

}  // namespace

std::expected<std::size_t, NetError> TcpReader::recv(std::span<std::uint8_t> buffer, Duration timeout) {
  if (timeout <= Duration::zero()) {
    return std::unexpected(NetError::io("set the read timeout",
                                        tavrik_base::OsError::message("cannot set a 0 duration timeout")));
  }
  // With another time-out than the socket has, bytes already waiting are taken at once, so that
  // callers that pass the time left to a deadline do not change the socket's time-out on every
  // read. With the same one, the waiting read below takes them as soon: a reader that waits for
  // its peer makes one call per read, not a call that finds nothing before the one that waits.
  if (!timeout_ || *timeout_ != timeout) {
    if (ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT); n >= 0) {
      return static_cast<std::size_t>(n);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(error::from_os("receive", errno));
    }
    timeval tv = tavrik_base::socket_timeout(timeout);
    if (setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      return std::unexpected(error::from_os("set the read timeout", errno));
    }
    timeout_ = timeout;
  }
  ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
  if (n < 0) {
    if (errno == EINTR) return std::unexpected(NetError::timed_out());
    return std::unexpected(error::from_os("receive", errno));
  }
  return static_cast<std::size_t>(n);
}

std::optional<std::expected<std::size_t, NetError>> TcpReader::try_recv(std::span<std::uint8_t> buffer) {
  ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
  return std::unexpected(error::from_os("receive", errno));
}

void TcpReader::shutdown_both() { ::shutdown(socket_.get(), SHUT_RDWR); }

std::expected<void, NetError> TcpWriter::send(std::span<const std::uint8_t> bytes) {
  std::span<const std::uint8_t> parts[1] = {bytes};
  return send_parts(parts);
}

std::expected<void, NetError> TcpWriter::send_parts(std::span<const std::span<const std::uint8_t>> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (auto part : parts) {
    if (!part.empty()) iov.push_back(iovec{const_cast<std::uint8_t*>(part.data()), part.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(socket_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error::from_os("send", errno));
    }
    if (n == 0) {
      return std::unexpected(NetError::io("send", tavrik_base::OsError::message("failed to write whole buffer")));
    }
    // Step past what was taken; a short write resumes inside the part it stopped in.
    auto left = static_cast<std::size_t>(n);
    while (left > 0 && first < iov.size()) {
      if (left >= iov[first].iov_len) {
        left -= iov[first].iov_len;
        ++first;
      } else {
        iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        left = 0;
      }
    }
  }
  return {};
}

void TcpWriter::close() { ::shutdown(socket_.get(), SHUT_WR); }

std::expected<void, NetError> TcpWriter::set_stall_limit(Duration limit) {
  timeval tv = tavrik_base::socket_timeout(limit);
  if (setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(error::from_os("set the write timeout", errno));
  }
  return {};
}

bool TcpWriter::sends_at_once() const {
  pollfd wait{socket_.get(), POLLOUT, 0};
  // Writable means the buffer holds less than its size: a small send is taken whole at once.
  return ::poll(&wait, 1, 0) == 1 && (wait.revents & (POLLOUT | POLLERR | POLLHUP)) == POLLOUT;
}

std::expected<std::unique_ptr<TcpTransport>, NetError> TcpTransport::adopt(Socket socket, Route route) {
  int one = 1;
  if (setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return std::unexpected(error::from_os("disable Nagle", errno));
  }
  std::string peer = SocketAddress::peer_text(socket.get());
  return std::unique_ptr<TcpTransport>(new TcpTransport(std::move(socket), std::move(peer), route));
}

transport::TransportFacts TcpTransport::facts() const {
  return transport::TransportFacts{tcp_word, route_, false, true};
}

std::expected<transport::Halves, NetError> TcpTransport::split() {
  if (!socket_) return std::unexpected(NetError::failed("split the socket", "it has already been split"));
  Socket socket = std::move(socket_);
  auto dup = tavrik_base::duplicate(socket.get());
  if (!dup) return std::unexpected(error::from_os("split the socket", dup.error().code));
  return transport::Halves{std::make_unique<TcpReader>(std::move(socket)), std::make_unique<TcpWriter>(std::move(*dup))};
}

std::string dial_target(std::string_view address) {
  std::string target(address);
  if (target.find(':') == std::string::npos || target.ends_with(']')) {
    target += ':';
    target += std::to_string(default_port);
  }
  return target;
}

std::expected<std::unique_ptr<transport::Transport>, NetError> connect(std::string_view address, Duration timeout) {
  std::string target = dial_target(address);
  auto candidates = resolve(target);
  if (!candidates) return std::unexpected(NetError::unreachable(target, "cannot resolve: " + candidates.error().text()));
  if (candidates->empty()) return std::unexpected(NetError::unreachable(target, "resolved to no addresses"));
  return connect_candidates(*candidates, timeout);
}

std::expected<std::unique_ptr<transport::Transport>, NetError> connect_candidates(
    std::span<const SocketAddress> candidates, Duration timeout) {
  std::string last_address = "nothing", last_reason = "resolved to no addresses";
  for (const auto& candidate : candidates) {
    auto socket = connect_socket(candidate, timeout);
    if (socket) {
      auto transport = TcpTransport::adopt(std::move(*socket), route_for(candidate));
      if (!transport) return std::unexpected(std::move(transport.error()));
      return std::unique_ptr<transport::Transport>(std::move(*transport));
    }
    // A failure does not hold up the next candidate; only the last one is reported.
    last_address = candidate.text();
    last_reason = socket.error().text();
  }
  return std::unexpected(NetError::unreachable(last_address, last_reason));
}

}  // namespace tavrik_net::tcp
