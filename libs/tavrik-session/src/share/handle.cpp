// The console's side of the share server: commands, the shared cells, and the drop that stops it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "shared.hpp"
#include "tavrik-session/share/server.hpp"

namespace tavrik_session::share {
namespace {

namespace tcp = tavrik_net::tcp;

// The listener's address as something one can connect to: an unspecified address becomes the
// loopback address of its family, the port stays.
tcp::SocketAddress reachable(const tcp::SocketAddress& address) {
  sockaddr_storage storage{};
  std::memcpy(&storage, address.get(), address.length());
  if (address.family() == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    if (v4->sin_addr.s_addr == htonl(INADDR_ANY)) v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (address.family() == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr)) v6->sin6_addr = in6addr_loopback;
  }
  return tcp::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), address.length()).value_or(address);
}

}  // namespace

ShareHandle::ShareHandle(ShareHandle&&) noexcept = default;

ShareHandle::~ShareHandle() {
  if (!shared_) return;  // moved from
  if (!shared_->stop.exchange(true)) {
    shared_->end_request.store(true);
    // A session held in a send would hold the join below for as long as its viewer reads nothing.
    shared_->session_link.shut_down(kHostEnded);
    // Wakes an accept thread blocked on the listener. Failing to connect changes nothing: the
    // server sees the stop flag within one turn anyway.
    if (auto woken = tcp::connect_socket(reachable(listen_address_), wake_timeout_)) {
      ::shutdown(woken->get(), SHUT_RDWR);
    }
  }
  // When the server had stopped by itself it is at its very end, so this join is immediate.
  if (thread_.joinable()) thread_.join();
}

std::expected<void, std::string> ShareHandle::command(ShareCommand command) const {
  return shared_->commands.send(std::move(command));
}

void ShareHandle::end_session(SessionEnder by) const {
  shared_->ended_by.store(by);
  shared_->end_request.store(true);
  // The picture loop says the same once it looks; the link is ended here as well, since a viewer
  // that stopped reading holds that loop in a send where it never looks.
  shared_->session_link.shut_down(goodbye_from(by));
}

const ShareCounters& ShareHandle::counters() const { return shared_->counters; }
Permissions ShareHandle::granted() const { return shared_->granted.current(); }
SessionGrant ShareHandle::session_grant() const { return current_grant(shared_); }
bool ShareHandle::stopped() const { return shared_->stop.load(); }

}  // namespace tavrik_session::share
