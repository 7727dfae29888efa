#include "accept_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <thread>

namespace tavrik_session::share {
namespace net = tavrik_net;

namespace {

int default_accept(int listener, sockaddr* address, socklen_t* length) {
  return ::accept4(listener, address, length, SOCK_CLOEXEC);
}

enum class Ready { Yes, NotYet, Strained, Never };

Ready wait_readable(int listener, Duration timeout) {
  pollfd p{listener, POLLIN, 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  const int n = ::poll(&p, 1, static_cast<int>(ms));
  if (n < 0) return errno == EINTR ? Ready::NotYet : errno == ENOMEM ? Ready::Strained : Ready::Never;
  if (p.revents & POLLNVAL) return Ready::Never;
  return n == 0 ? Ready::NotYet : Ready::Yes;
}

// Errors that say the listener itself cannot be used any more; every other one passes.
bool listener_unusable(int error) {
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EOPNOTSUPP || error == EFAULT;
}

}  // namespace

void run_accept_loop(AcceptLoop& loop) {
  using Accept = std::function<int(int, sockaddr*, socklen_t*)>;
  const Accept accept = loop.tuning.accept ? loop.tuning.accept : Accept(default_accept);
  // Non-blocking, so that a peer that leaves between the poll and the accept cannot hold the loop
  // in accept, deaf to its stop flag.
  const int flags = ::fcntl(loop.listener.get(), F_GETFL);
  if (flags >= 0) ::fcntl(loop.listener.get(), F_SETFL, flags | O_NONBLOCK);
  while (!loop.stop->load()) {
    switch (wait_readable(loop.listener.get(), loop.tuning.accept_poll)) {
      case Ready::Never: return;
      case Ready::NotYet: continue;
      case Ready::Strained:
        std::this_thread::sleep_for(loop.tuning.accept_pause);
        continue;
      case Ready::Yes: break;
    }
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    const int fd = accept(loop.listener.get(), reinterpret_cast<sockaddr*>(&storage), &length);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) continue;  // the peer left before it was taken
      if (listener_unusable(error)) return;
      std::this_thread::sleep_for(loop.tuning.accept_pause);
      continue;
    }
    net::tcp::Socket socket(fd);
    if (loop.stop->load()) return;  // the drop's wake-up, or a peer arriving as the server ends

    auto address = net::tcp::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
    const auto route = address ? net::tcp::route_for(*address) : net::transport::Route::Tcp;
    auto transport = net::tcp::TcpTransport::adopt(std::move(socket), route);
    if (!transport) continue;  // that connection is closed; the next may be fine
    if (!loop.transports.send(std::move(*transport))) return;
  }
}

}  // namespace tavrik_session::share
