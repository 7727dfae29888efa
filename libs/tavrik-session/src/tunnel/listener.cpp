// The viewer's side of forwarding: a loopback listener per forwarded port, the id of each
// program that connects, and the wait for the host's answer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "tavrik-base/os_error.hpp"
#include "tavrik-base/socket.hpp"
#include "tavrik-base/thread.hpp"
#include "tavrik-net/tcp.hpp"
#include "tavrik-session/tunnel/forwarder.hpp"
#include "tunnel/conn.hpp"
#include "tunnel/ids.hpp"

namespace tavrik_session::tunnel {

using tavrik_proto::tunnel::TunnelMessage;

namespace {

using namespace std::chrono_literals;

// A listener looks at the running flag at least this often.
constexpr int kAcceptPollMillis = 50;
constexpr auto kAcceptPause = 100ms;
constexpr std::string_view kAllOpen = "64 forwarded connections are already open";

}  // namespace

std::expected<std::uint16_t, std::string> Forwarder::forward(const TunnelSpec& spec) {
  if (!viewer_) return std::unexpected("only the machine that connected can forward a port");
  auto addresses = tavrik_net::tcp::resolve(fmt::format("127.0.0.1:{}", spec.local_port));
  std::string last_error = "could not resolve to any addresses";
  tavrik_base::Fd listener;
  for (const auto& address : addresses ? *addresses : std::vector<tavrik_net::tcp::SocketAddress>{}) {
    auto bound = tavrik_base::listen_on(address);
    if (bound) {
      listener = std::move(*bound);
      break;
    }
    last_error = bound.error().text();
  }
  if (!listener) return std::unexpected(fmt::format("port {} could not be opened: {}", spec.local_port, last_error));

  auto bound = tavrik_base::SocketAddress::local_of(listener.get());
  std::string local = bound ? bound->text() : fmt::format("127.0.0.1:{}", spec.local_port);
  std::string target = fmt::format("{}:{}", spec.host, spec.remote_port);
  report(TunnelEvent::Listening{local, target});
  std::uint16_t port = bound ? bound->port() : spec.local_port;

  auto self = shared_from_this();
  auto fd = std::make_shared<tavrik_base::Fd>(std::move(listener));
  auto thread = tavrik_base::spawn_named(fmt::format("tavrik-forward-{}", port), [self, fd, spec, target] {
    self->listen_loop(fd->get(), spec, target);
  });
  if (!thread) return std::unexpected(fmt::format("the forwarding thread could not start: {}", thread.error()));
  std::lock_guard lock(threads_mutex_);
  listeners_.push_back(std::move(*thread));
  return port;
}

void Forwarder::listen_loop(int listener, const TunnelSpec& spec, const std::string& target) {
  moves_tunnel_bytes = true;
  // Non-blocking, so that a connection that went away between poll and accept cannot hold the
  // thread past a stop.
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  while (running_.load()) {
    pollfd wait{listener, POLLIN, 0};
    if (::poll(&wait, 1, kAcceptPollMillis) <= 0 || !running_.load()) continue;
    // Accepted sockets are blocking whatever the listener is.
    tavrik_base::Fd program(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!program) {
      int error = errno;
      if (accept_error_is_final(error)) {
        report(TunnelEvent::TunnelNotice{fmt::format("the forwarded port stopped: {}", tavrik_base::os_error_text(error))});
        return;
      }
      if (accept_error_needs_pause(error)) std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    // In the table before the request goes, for the answer; its thread starts only once the
    // request has gone, since the thread woken first would often take this one's core.
    auto state = enter_program(std::move(program), target);
    if (!state) continue;
    const std::uint16_t id = state->id;
    if (!send(id, TunnelMessage::Open{spec.host, spec.remote_port})) {
      end_unstarted(*state, Tell::no);
      continue;
    }
    // The connection's thread gives the host this long to answer.
    state->expect_answer_by(std::chrono::steady_clock::now() + options_.answer_wait);
    if (!start_thread(state, false)) {
      // Without its thread the connection carries nothing: it ends as soon as it began.
      end_unstarted(*state, Tell::yes);
    }
  }
}

std::shared_ptr<ConnState> Forwarder::enter_program(tavrik_base::Fd program, std::string target) {
  auto parts = connection_parts(program.get());
  if (!parts) {
    report(TunnelEvent::TunnelNotice{std::string(kNotSplit)});
    return nullptr;
  }
  std::shared_ptr<ConnState> state;
  {
    // The count is checked and the connection entered in one step: listeners of several ports
    // accept side by side, and each must see the others' connections.
    std::lock_guard ids(next_id_mutex_);
    std::lock_guard lock(conns_mutex_);
    if (!running_.load()) return nullptr;
    std::optional<std::uint16_t> id;
    if (conns_.size() + dials_ < kMaxConnections) {
      id = choose_id(next_id_, [&](std::uint16_t candidate) { return conns_.contains(candidate); });
    }
    if (id) {
      state =
          std::make_shared<ConnState>(*id, std::move(target), false, std::move(parts->own), std::move(parts->wake));
      conns_[*id] = std::make_shared<Conn>(state, std::move(program));
    }
  }
  // Closing the socket, as `program` goes, tells the program at once.
  if (!state) report(TunnelEvent::TunnelNotice{std::string(kAllOpen)});
  return state;
}

}  // namespace tavrik_session::tunnel
