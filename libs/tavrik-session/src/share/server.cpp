// The server thread "tavrik-share": it starts the threads that bring connections in, then serves
// one peer at a time until it is stopped, reaches its session limit or has nobody left to serve.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "accept_loop.hpp"
#include "context.hpp"
#include "reachability_thread.hpp"
#include "relay_registration.hpp"
#include "serve_one.hpp"
#include "tavrik-base/thread.hpp"
#include "tavrik-session/share/server.hpp"

namespace tavrik_session::share {
namespace {

namespace net = tavrik_net;
using Transport = std::unique_ptr<net::transport::Transport>;

// How long the server's end waits for the reachability thread to give up its router mapping: two
// of its steps.
constexpr auto reachability_wind_down = std::chrono::milliseconds(500);

struct ServerArgs {
  ShareOptions options;
  net::tcp::Socket listener;
  net::tcp::SocketAddress listen_address;
  SharedDisplay display;
  tavrik_base::Sender<ShareEvent> events;
  std::shared_ptr<ShareShared> shared;
};

class Server {
 public:
  explicit Server(ServerArgs& args) : args_(args), shared_(*args.shared) {}

  void run() {
    if (auto started = start_sources(); !started) {
      finish(std::move(started.error()));
      return;
    }
    finish(serve_peers());
  }

 private:
  // The accept thread, the reachability thread and one registration thread per relay in list
  // order; the server keeps no sending end of the transport channel, so the channel closes once
  // every source has ended.
  std::expected<void, std::string> start_sources() {
    auto [transports_tx, transports_rx] = tavrik_base::unbounded_channel<Transport>();
    transports_ = std::move(transports_rx);

    auto accept = std::make_shared<AcceptLoop>(
        AcceptLoop{std::move(args_.listener), transports_tx, aux_stop_, args_.options.tuning});
    auto accept_thread = tavrik_base::spawn([accept] { run_accept_loop(*accept); });
    if (!accept_thread) return std::unexpected(accept_thread.error().text());
    accept_thread->detach();

    auto probe = std::make_shared<ReachabilityProbe>(
        ReachabilityProbe{args_.events, aux_stop_, args_.listen_address.port(), args_.options.map_port,
                          args_.options.find_address, !args_.options.relays.empty(),
                          args_.options.tuning.reachability});
    // The thread holds the sending end until it is done, deletion of a router mapping included.
    auto [done_tx, done_rx] = tavrik_base::unbounded_channel<std::monostate>();
    auto probe_thread = tavrik_base::spawn([probe, done = std::move(done_tx)]() mutable {
      run_reachability(*probe);
      done = {};
    });
    if (!probe_thread) return std::unexpected(probe_thread.error().text());
    probe_thread->detach();
    reachability_done_ = std::move(done_rx);

    const auto& tuning = args_.options.tuning;
    for (const auto& relay : args_.options.relays) {
      auto registration = std::make_shared<RelayRegistration>(
          RelayRegistration{transports_tx, args_.events, relay, aux_stop_,
                            net::relay::routing_key(args_.options.identity->device_id), tuning.relay,
                            tuning.relay_retry_step});
      auto relay_thread = tavrik_base::spawn([registration] { run_relay_registration(*registration); });
      if (!relay_thread) return std::unexpected(relay_thread.error().text());
      relay_thread->detach();
    }
    return {};
  }

  // Gives the failure to report, if the server ends for want of connections.
  std::optional<std::string> serve_peers() {
    std::uint64_t let_in = 0;
    while (!shared_.stop.load()) {
      if (!args_.events.send(ShareEvent::Waiting{})) return std::nullopt;  // the console is gone
      auto transport = next_transport();
      if (!transport) return std::move(transport.error());
      if (!*transport) return std::nullopt;
      serve(std::move(**transport), let_in);
      const auto limit = args_.options.sessions;
      if (limit != 0 && let_in >= limit) return std::nullopt;
    }
    return std::nullopt;
  }

  // The next transport; nothing when the server is to stop; an error text when no source is left.
  std::expected<std::optional<Transport>, std::string> next_transport() {
    for (;;) {
      auto got = transports_.recv_for(args_.options.tuning.turn);
      if (!got && got.error() == tavrik_base::RecvError::disconnected) {
        if (shared_.stop.load()) return std::nullopt;
        return std::unexpected(std::string("nothing is listening for peers any more"));
      }
      if (shared_.stop.load()) return std::nullopt;  // a transport that came now is closed with it
      if (got) return std::optional<Transport>(std::move(*got));
    }
  }

  void serve(Transport transport, std::uint64_t& let_in) {
    const std::string address = transport->peer();
    (void)args_.events.send(ShareEvent::Connecting{address});
    shared_.end_request.store(false);
    shared_.granted.clear();
    shared_.counters.reset_session();

    ServeContext ctx{args_.options, args_.display, args_.shared, args_.events};
    auto result = serve_one(std::move(transport), ctx);
    if (result.is<ServeResult::LetIn>()) {
      shared_.counters.sessions_let_in.fetch_add(1);
      ++let_in;
    } else {
      shared_.counters.refused.fetch_add(1);
      if (auto* error = result.as<ServeResult::Error>()) {
        (void)args_.events.send(ShareEvent::Refused{address, std::move(error->text), std::nullopt});
      }
    }
    shared_.granted.clear();
  }

  // The same end on every way out.
  void finish(std::optional<std::string> failure) {
    aux_stop_->store(true);
    // A router mapping is given up as the server ends, before the program can exit under it;
    // otherwise the router keeps the port open for the rest of the lifetime it granted. The wait
    // is bounded: a probe still asking a silent router or STUN server is not waited out.
    if (reachability_done_) (void)reachability_done_->recv_for(reachability_wind_down);
    transports_ = {};  // a transport still queued is closed, and a source's next send fails
    shared_.stop.store(true);
    if (failure) (void)args_.events.send(ShareEvent::Failed{std::move(*failure)});
    (void)args_.events.send(ShareEvent::Stopped{});
  }

  ServerArgs& args_;
  ShareShared& shared_;
  std::shared_ptr<std::atomic<bool>> aux_stop_ = std::make_shared<std::atomic<bool>>(false);
  tavrik_base::Receiver<Transport> transports_;
  std::optional<tavrik_base::Receiver<std::monostate>> reachability_done_;
};

}  // namespace

ShareHandle ShareServer::spawn(ShareOptions options, net::tcp::Socket listener, net::tcp::SocketAddress listen_address,
                               SharedDisplay display) {
  ShareHandle handle;
  handle.shared_ = std::make_shared<ShareShared>();
  handle.display_ = display;
  handle.listen_address_ = listen_address;
  handle.policy_ = options.policy;
  handle.wake_timeout_ = options.tuning.wake_timeout;

  auto [events_tx, events_rx] = tavrik_base::unbounded_channel<ShareEvent>();
  handle.events_ = std::move(events_rx);
  auto args = std::make_shared<ServerArgs>(ServerArgs{std::move(options), std::move(listener), listen_address,
                                                      std::move(display), std::move(events_tx), handle.shared_});
  // When the thread cannot start, everything it was given goes with it: the event channel then
  // reports closed at the console's first receive.
  auto thread = tavrik_base::spawn_named("tavrik-share", [args] { Server(*args).run(); });
  if (thread) handle.thread_ = std::move(*thread);
  return handle;
}

}  // namespace tavrik_session::share
