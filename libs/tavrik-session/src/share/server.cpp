// The server thread "tavrik-share": it starts the threads that bring connections in, whose
// sign-ins run side by side (sign_ins.hpp), and runs the sessions of the peers that signed in,
// one at a time, until it is stopped, reaches its session limit or has nobody left to serve.

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <variant>

#include "accept_loop.hpp"
#include "context.hpp"
#include "reachability_thread.hpp"
#include "relay_registration.hpp"
#include "session.hpp"
#include "sign_ins.hpp"
#include "tavrik-base/memory.hpp"
#include "tavrik-base/thread.hpp"
#include "tavrik-session/share/server.hpp"
#include "transfer/printed.hpp"

namespace tavrik_session::share {
namespace {

namespace net = tavrik_net;

// How long the server's end waits for the reachability thread to give up its router mapping: two
// of its steps.
constexpr auto reachability_wind_down = std::chrono::milliseconds(500);
// How long it waits for the sign-ins under way to see the stop and end: several of their steps.
// A sign-in held longer (a link that cannot even queue its goodbye) is left to end by itself.
constexpr auto sign_ins_wind_down = std::chrono::seconds(2);

using tavrik_base::Lane;

// The classes of lines a flood can leave unshown here, each counted apart.
constexpr Unshown share_lines[] = {Unshown::chat,       Unshown::input_trace, Unshown::files,
                                   Unshown::forwarding, Unshown::connections, Unshown::notices};

std::size_t share_line_class(Unshown what) { return line_class_of(share_lines, what); }

// How the console's channel treats each event (tavrik-session/console_queue.hpp). Whatever a peer
// can bring about as often as it likes is bounded: what a viewer sends that becomes a line, the
// notices its texts and its link cause, and the connections strangers make with the waits between
// them. What the person at this computer must see or answer is kept: questions, errors, and each
// session's start and end.
struct ShareEventTraits {
  using Item = ShareEvent;
  enum Slot : std::size_t { grant, recording, progress, slots };
  static constexpr std::size_t states = slots;
  static constexpr std::size_t line_classes = std::size(share_lines);

  static Lane lane(const ShareEvent& event) {
    using E = ShareEvent;
    if (event.is<E::PermissionsChanged>()) return Lane::state(grant, console_notices_waiting);
    if (event.is<E::PeerRecording>()) return Lane::state(recording, console_notices_waiting);
    if (const auto* chat = event.as<E::Chat>()) {
      return Lane::line(share_line_class(Unshown::chat), chat->from.size() + chat->text.size() + 8);
    }
    if (const auto* traced = event.as<E::InputTraced>()) {
      return Lane::line(share_line_class(Unshown::input_trace), traced->text.size() + 4);
    }
    if (const auto* moved = event.as<E::Transfer>()) {
      if (moved->event.is<transfer::TransferEvent::Progress>()) return Lane::state(progress);
      return Lane::line(share_line_class(Unshown::files), transfer::printed_size(moved->event));
    }
    if (event.is<E::Tunnel>()) return Lane::line(share_line_class(Unshown::forwarding), 64);
    if (const auto* info = event.as<E::Info>(); info && info->shed_as) {
      return Lane::line(share_line_class(*info->shed_as), info->text.size() + 4);
    }
    // Said again each time the last connection under way ends, as often as a stranger connects.
    if (event.is<E::Waiting>()) return Lane::line(share_line_class(Unshown::connections), 24);
    if (const auto* connecting = event.as<E::Connecting>()) {
      return Lane::line(share_line_class(Unshown::connections), connecting->address.size() + 48);
    }
    if (const auto* refused = event.as<E::Refused>()) {
      return Lane::line(share_line_class(Unshown::connections), refused->address.size() + refused->reason.size() + 48);
    }
    if (const auto* marker = event.as<E::NotShown>()) return Lane::marker(share_line_class(marker->what));
    return Lane::keep();
  }

  static void merge(ShareEvent& into, ShareEvent&& later) {
    using E = ShareEvent;
    if (auto* grant_now = into.as<E::PermissionsChanged>()) {
      supersede(*grant_now, std::move(*later.as<E::PermissionsChanged>()));
    } else if (auto* notice = into.as<E::PeerRecording>()) {
      supersede(*notice, std::move(*later.as<E::PeerRecording>()));
    } else {
      into = std::move(later);  // progress: the newest is all there is to know
    }
  }

  static ShareEvent not_shown(std::size_t line) { return ShareEvent::NotShown{share_lines[line], 0}; }
  static void count_not_shown(ShareEvent& marker, std::uint64_t lines) {
    marker.as<ShareEvent::NotShown>()->count = lines;
  }
};

struct ServerArgs {
  std::shared_ptr<ServeGround> ground;
  net::tcp::Socket listener;
  net::tcp::SocketAddress listen_address;
};

class Server {
 public:
  explicit Server(ServerArgs& args)
      : args_(args),
        ground_(*args.ground),
        options_(ground_.options),
        shared_(*ground_.shared),
        sign_ins_(std::make_shared<SignIns>(args.ground)) {}

  void run() {
    if (auto started = start_sources(); !started) {
      finish(std::move(started.error()));
      return;
    }
    finish(serve_peers());
  }

 private:
  // The accept thread, the reachability thread and one registration thread per relay in list
  // order. Only they and the sign-ins they start hold a sending end of the channel on which
  // signed-in peers come, so it closes once nothing can bring a peer any more.
  std::expected<void, std::string> start_sources() {
    auto [let_in_tx, let_in_rx] = tavrik_base::unbounded_channel<SignedIn>();
    signed_in_ = std::move(let_in_rx);
    const TransportSender transports(sign_ins_, std::move(let_in_tx));

    auto accept = std::make_shared<AcceptLoop>(AcceptLoop{std::move(args_.listener), transports, aux_stop_, options_.tuning});
    auto accept_thread = tavrik_base::spawn([accept] { run_accept_loop(*accept); });
    if (!accept_thread) return std::unexpected(accept_thread.error().text());
    accept_thread->detach();

    auto probe = std::make_shared<ReachabilityProbe>(
        ReachabilityProbe{ground_.events, aux_stop_, args_.listen_address.port(), options_.map_port,
                          options_.find_address, !options_.relays.empty(), options_.tuning.reachability});
    // The thread holds the sending end until it is done, deletion of a router mapping included.
    auto [done_tx, done_rx] = tavrik_base::unbounded_channel<std::monostate>();
    auto probe_thread = tavrik_base::spawn([probe, done = std::move(done_tx)]() mutable {
      run_reachability(*probe);
      done = {};
    });
    if (!probe_thread) return std::unexpected(probe_thread.error().text());
    probe_thread->detach();
    reachability_done_ = std::move(done_rx);

    const auto& tuning = options_.tuning;
    for (const auto& relay : options_.relays) {
      auto registration = std::make_shared<RelayRegistration>(
          RelayRegistration{transports, ground_.events, relay, aux_stop_,
                            net::relay::routing_key(options_.identity->device_id), tuning.relay,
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
    bool idle = true;
    while (!shared_.stop.load()) {
      // Once per idle spell; the sign-ins say it themselves when the last of them ends.
      if (idle && !ground_.events.send(ShareEvent::Waiting{})) return std::nullopt;  // the console is gone
      auto peer = next_signed_in();
      if (!peer) return std::move(peer.error());
      if (!*peer) return std::nullopt;
      const auto limit = options_.sessions;
      const bool last = limit != 0 && ++let_in >= limit;
      idle = serve(std::move(**peer), last);
      if (last) return std::nullopt;
    }
    return std::nullopt;
  }

  // The next peer to let in; nothing when the server is to stop; an error text when nothing
  // brings peers any more.
  std::expected<std::optional<SignedIn>, std::string> next_signed_in() {
    for (;;) {
      auto got = signed_in_.recv_for(options_.tuning.turn);
      if (!got && got.error() == tavrik_base::RecvError::disconnected) {
        if (shared_.stop.load()) return std::nullopt;
        return std::unexpected(std::string("nothing is listening for peers any more"));
      }
      if (shared_.stop.load()) {
        if (got) turn_away(std::move(*got));
        return std::nullopt;
      }
      if (got) return std::optional<SignedIn>(std::move(*got));
    }
  }

  // Serves one peer; gives whether the host is idle after it (no other sign-in under way).
  bool serve(SignedIn peer, bool last) {
    const std::string address = peer.peer.summary.address;
    ServeContext ctx = ServeContext::on(ground_);
    std::optional<bool> idle;
    // The host is freed before the session's end is told: a viewer that signs in the moment
    // the end is heard is let in, not told the host is busy.
    ctx.session_over = [&] {
      if (idle) return;
      shared_.granted.clear();
      idle = sign_ins_->session_over(last);
    };
    auto result = let_in(std::move(peer.peer), peer.grant, ctx);
    // A session that ran freed the host before it told its end; a refusal does so here.
    ctx.session_over();
    if (auto* error = result.as<ServeResult::Error>()) {
      shared_.counters.refused.fetch_add(1);
      (void)ground_.events.send(ShareEvent::Refused{address, std::move(error->text), std::nullopt});
    } else {
      shared_.counters.sessions_let_in.fetch_add(1);
    }
    // The session's pictures are gone with its threads. The next session's threads may use other
    // heap arenas, so an unattended host would otherwise keep a few frames per arena for good.
    tavrik_base::give_back_free_memory();
    return *idle;
  }

  // A peer that signed in as the server ended.
  void turn_away(SignedIn peer) {
    peer.peer.link->shutdown(net::link::ByeReason::Refused, "the share was stopped");
    shared_.counters.refused.fetch_add(1);
  }

  // The same end on every way out.
  void finish(std::optional<std::string> failure) {
    sign_ins_->close();
    aux_stop_->store(true);
    // A router mapping is given up as the server ends, before the program can exit under it;
    // otherwise the router keeps the port open for the rest of the lifetime it granted. The wait
    // is bounded: a probe still asking a silent router or STUN server is not waited out.
    if (reachability_done_) (void)reachability_done_->recv_for(reachability_wind_down);
    while (auto peer = signed_in_.try_recv()) turn_away(std::move(*peer));
    signed_in_ = {};  // empty: since close() a sign-in hands nobody over but refuses them itself
    // Sign-ins still under way see this within a step of their wait, and end. Nothing of the
    // server runs on once it has said it stopped: the program may exit right after.
    shared_.stop.store(true);
    (void)sign_ins_->wait_for_none(std::chrono::steady_clock::now() + sign_ins_wind_down);
    if (failure) (void)ground_.events.send(ShareEvent::Failed{std::move(*failure)});
    (void)ground_.events.send(ShareEvent::Stopped{});
  }

  ServerArgs& args_;
  ServeGround& ground_;
  const ShareOptions& options_;
  ShareShared& shared_;
  std::shared_ptr<SignIns> sign_ins_;
  std::shared_ptr<std::atomic<bool>> aux_stop_ = std::make_shared<std::atomic<bool>>(false);
  tavrik_base::Receiver<SignedIn> signed_in_;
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

  auto [events_tx, events_rx] = tavrik_base::ruled_channel<ShareEvent>(
      std::make_unique<tavrik_base::SheddingRule<ShareEventTraits>>(console_limits));
  handle.events_ = std::move(events_rx);
  auto ground = std::make_shared<ServeGround>(
      ServeGround{std::move(options), std::move(display), handle.shared_, std::move(events_tx)});
  auto args = std::make_shared<ServerArgs>(ServerArgs{std::move(ground), std::move(listener), listen_address});
  // When the thread cannot start, everything it was given goes with it: the event channel then
  // reports closed at the console's first receive.
  auto thread = tavrik_base::spawn_named("tavrik-share", [args] { Server(*args).run(); });
  if (thread) handle.thread_ = std::move(*thread);
  return handle;
}

}  // namespace tavrik_session::share
