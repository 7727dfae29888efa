#pragma once
// Port forwarding over a session: a program on the viewer's machine connects to a loopback port,
// and its bytes travel as Tunnel(id) messages to the host, which connects to the target and
// carries the other direction back. Each end of a session has one Forwarder; each forwarded TCP
// connection has a thread of its own ("tavrik-tunnel", kept a while for the next connection once
// its own ends), which reads its local socket and sends what it reads itself, and writes to the
// socket what the socket could not take at once.
//
// What a session loop does with it:
//
//   auto [forwarder, events] = Forwarder::create(link, /*viewer=*/false);
//   forwarder->set_allowed(grant & Permissions::TUNNELS);   // host: each time the grant changes
//   forwarder->forward(spec);                               // viewer: each port to forward
//   ... for every Incoming::Tunnel t:  forwarder->handle(t.id, t.kind, t.flags, std::move(t.payload));
//   ... each turn: while (auto e = events.try_recv()) pass *e on to the console;
//   forwarder->close_everything();                         // when the session ends
//
// The connection threads hold the forwarder, so it lives until close_everything has stopped them;
// the session loop must call it (dropping the last reference calls it too).
//
// The forwarder takes tunnel frames straight from the link's reader thread (a TunnelTap): received
// bytes go to the local socket from there, without waiting for the session loop or a thread of the
// connection. Only what would wait (a refusal to send, bytes a connection cannot take now) reaches
// `handle` through the session loop. An open request is answered on a thread of its own, which
// then runs the connection, so a slow name lookup or connect holds up neither the loop nor other
// tunnels.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tavrik-base/channel.hpp"
#include "tavrik-base/fd.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-proto/tunnel.hpp"
#include "tavrik-session/tunnel/events.hpp"

namespace tavrik_session::tunnel {

// Connections one forwarder carries at once; the 65th program is turned away.
inline constexpr std::size_t kMaxConnections = 64;
// A reader stops reading once this many bytes it sent are unacknowledged.
inline constexpr std::uint64_t kWindow = 524'288;
// The most one read (and so one data message) carries.
inline constexpr std::size_t kReadSize = 32'768;
// A reader also stops after this many unacknowledged data messages, whatever their size. With
// the acknowledgements that answer them, a connection then never has more frames waiting in the
// link's send scheduler than its tunnel queue takes (256), so none is ever refused there.
inline constexpr std::size_t kMaxUnackedMessages = 96;
// The received bytes a connection queues for its local socket: what a sender that keeps to the
// window can have in flight. A sender that goes past it has its connection ended.
inline constexpr std::size_t kQueueBytes = kWindow + kReadSize;

// One port the viewer forwards: programs that connect to 127.0.0.1:`local_port` here reach
// `host`:`remote_port` as the other machine resolves it.
struct TunnelSpec {
  std::string host;
  std::uint16_t local_port = 0;  // 0: the system chooses
  std::uint16_t remote_port = 0;
  friend bool operator==(const TunnelSpec&, const TunnelSpec&) = default;
};

struct ForwarderOptions {
  // Viewer: how long the host has to answer an open request.
  std::chrono::milliseconds answer_wait{30'000};
  // Host: the connect time-out for each address the target resolves to.
  std::chrono::milliseconds connect_timeout{10'000};
};

struct ConnState;
class Conn;
class Workers;

class Forwarder : public std::enable_shared_from_this<Forwarder>, public tavrik_net::link::TunnelTap {
 public:
  // The forwarder of one side of a session and the receiving end of its events. Tunnels are not
  // permitted until set_allowed says so.
  static std::pair<std::shared_ptr<Forwarder>, tavrik_base::Receiver<TunnelEvent>> create(
      std::shared_ptr<tavrik_net::link::Link> link, bool viewer, ForwarderOptions options = {});

  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;
  ~Forwarder();

  // Acts on one incoming Tunnel(id) frame. Runs on the session loop's thread, one call at a time.
  // A payload that does not decode, or a kind above 5, is dropped without a reply. An open
  // request is answered on a thread of its own.
  void handle(std::uint16_t id, std::uint8_t kind, std::uint8_t flags, std::vector<std::uint8_t> payload);

  // On the link's reader thread: acts on the frame at once, without waiting for anything, or
  // leaves it for `handle` (a refusal to send, bytes the connection cannot take now) and with it
  // every later frame of its id until `handle` has had them, so that each id's frames keep their
  // order.
  bool take(tavrik_proto::session::Incoming::Tunnel& frame) override;
  // A data frame's bytes, lent from the reader's block, go to the connection's socket from there.
  std::size_t take_lent(std::uint16_t id, std::uint8_t kind,
                        std::span<const std::span<const std::uint8_t>> payloads) override;

  // Host: whether the peer's grant holds the tunnels permission; decides future open requests
  // only, never ends a connection.
  void set_allowed(bool allowed) { allowed_.store(allowed); }

  // Viewer: listens on 127.0.0.1:`spec.local_port` and forwards every program that connects
  // there. Gives the port listened on, after reporting Listening; or the error text to show.
  std::expected<std::uint16_t, std::string> forward(const TunnelSpec& spec);

  // Stops every connection and listener, silently; the forwarder carries nothing afterwards.
  // Safe to call more than once and from any thread.
  void close_everything();

  // The connection machinery, shared by both sides.

  // Ends connection `id` and reports it: a notice "{target}: {reason}" unless the reason is
  // empty, then ConnectionEnded. Nothing happens for an id without a connection.
  void finish(std::uint16_t id, std::string_view reason);
  std::size_t open_count() const;
  // Host: answers an open request: refuses it, or connects to host:port on a thread of its own
  // and opens the tunnel. A close or refusal for the id that arrives meanwhile abandons it; an
  // abandoned dial still counts as open until its thread is done with it.
  void serve_open(std::uint16_t id, const std::string& host, std::uint16_t port);
  // Refuses an open request with a failed message; a link that is gone is not an error here.
  void refuse_open(std::uint16_t id, std::string_view detail);

  bool viewer() const { return viewer_; }

 private:
  enum class Tell : bool { no, yes };
  // What became of an open request as a dial was started: `started` leaves nothing more to say
  // (its thread answers, it was answered, or the other side gave it up); the others are said by
  // `settle`. `answered_no_thread`: the other side heard it opened, but its thread never started.
  enum class Dial : std::uint8_t { started, too_many, no_thread, answered_no_thread };

  Forwarder(std::shared_ptr<tavrik_net::link::Link> link, bool viewer, ForwarderOptions options,
            tavrik_base::Sender<TunnelEvent> events);

  std::shared_ptr<Conn> find(std::uint16_t id) const;
  void act(std::uint16_t id, std::uint8_t kind, std::vector<std::uint8_t> payload);
  bool take_now(tavrik_proto::session::Incoming::Tunnel& frame);
  // Enters open request `id` as being dialled and starts the thread that dials it; a connect
  // that needs no lookup starts at once, and one that connects at once is answered at once.
  Dial start_dial(std::uint16_t id, const std::string& host, std::uint16_t port);
  // Tells the other side what became of open request `id` when that was not `started`.
  void settle(std::uint16_t id, Dial outcome);
  // With conns_mutex_ held: dial `generation` for `id` is over and counts no more; true when the
  // other side still waits for its answer.
  bool end_dial(std::uint16_t id, std::uint64_t generation);
  // Enters a connection whose connect succeeded within start_dial and answers it if the link is
  // free, then starts its thread. Never waits, so that the link's reader may call it.
  Dial open_at_once(std::uint16_t id, std::uint64_t generation, tavrik_base::Fd socket, std::string target);
  // What a connection's thread and backlog use beside its socket: a descriptor of their own, and
  // the eventfd that wakes the thread. Nothing when the system refuses one.
  struct Parts {
    tavrik_base::Fd own;
    tavrik_base::Fd wake;
  };
  std::optional<Parts> connection_parts(int socket) const;
  // Enters a connection, whose thread the caller then starts (start_thread) or is (answer_and_run);
  // either way, thread_done is called on every path. With `dial`, that dial ends here, and the
  // connection is entered only while the other side still waits for it (else `abandoned` is set);
  // a connection that cannot be entered for it is the caller's to refuse.
  std::shared_ptr<ConnState> enter(std::uint16_t id, tavrik_base::Fd socket, std::string target, bool opened,
                                   std::optional<std::uint64_t> dial = std::nullopt, bool* abandoned = nullptr);
  // Connects to host:port for open request `id` and answers it, unless it was abandoned meanwhile.
  static void dial(const std::weak_ptr<Forwarder>& self, std::uint16_t id, std::uint64_t generation,
                   const std::string& host, std::uint16_t port, std::chrono::milliseconds connect_timeout);
  // The answer to a dial that failed, unless the dial was abandoned.
  void refuse_dial(std::uint16_t id, std::uint64_t generation, std::string_view detail);
  void connected(std::uint16_t id, std::uint64_t generation, tavrik_base::Fd socket, std::string target);
  // Tells the other side that the connection is open and reports it: false when the link did not
  // take the message (with `if_free`, when it could not take it without waiting).
  bool answer(ConnState& state, bool if_free);
  // The connection's thread: answers the open request first if asked to, then runs the connection.
  void answer_and_run(const std::shared_ptr<ConnState>& state, bool answer_first);
  // Starts a thread that runs answer_and_run; false when none could start.
  bool start_thread(const std::shared_ptr<ConnState>& state, bool answer_first);
  // Ends a connection entered whose thread never ran, so that nothing waits for that thread.
  void end_unstarted(ConnState& state, Tell tell);
  // Received bytes for a connection, from the tap or the session loop: false when the tap must
  // leave them, and all later ones of the connection, to the session loop.
  // The bytes are taken only when the answer is true.
  bool deliver(Conn& conn, std::span<const std::span<const std::uint8_t>> messages, bool from_tap);
  // From the link's reader: sends the acknowledgement owed when the link takes it without
  // waiting; false when it did not, and the connection's thread must.
  bool acknowledge_at_once(ConnState& state);
  // Takes connection `id` out and reports its end, but only when it is the connection `who`
  // (when given): a thread of a connection that was replaced can never end its successor. With
  // Tell::yes the other side is sent a close, for ends decided on this side.
  void end(std::uint16_t id, std::string_view reason, const ConnState* who, Tell tell);
  void report_end(Conn& conn, std::string_view reason, Tell tell);
  void peer_closed(std::uint16_t id, std::string_view reason);
  void data(std::uint16_t id, std::vector<std::uint8_t> bytes);
  void opened(std::uint16_t id);
  // Viewer, as the host's answer comes: sends what the program has sent so far, when the link
  // takes it without waiting.
  void send_first_bytes(ConnState& state);
  void report(TunnelEvent event) const { events_.send(std::move(event)); }
  bool send(std::uint16_t id, tavrik_proto::tunnel::TunnelMessage message);

  // The connection's thread: reads the local socket into data messages within the window,
  // writes what waits for the socket when it has room, and acknowledges what was written.
  void run_connection(const std::shared_ptr<ConnState>& state);
  void listen_loop(int listener, const TunnelSpec& spec, const std::string& target);
  // Viewer: enters a program that connected under the first free id, unless as many connections
  // as may be open are (the program is then turned away, and told so by its socket's closing).
  std::shared_ptr<ConnState> enter_program(tavrik_base::Fd program, std::string target);

  const tavrik_base::Sender<TunnelEvent> events_;
  const std::shared_ptr<tavrik_net::link::Link> link_;
  const bool viewer_;
  const ForwarderOptions options_;
  // The threads that run connections and dials.
  const std::shared_ptr<Workers> workers_;
  std::atomic<bool> allowed_{false};
  std::atomic<bool> running_{true};

  // Lock order: next_id_mutex_ before conns_mutex_. Neither is held while joining a thread,
  // sending on the link or reporting an event.
  std::mutex next_id_mutex_;
  std::uint16_t next_id_ = 0;
  mutable std::mutex conns_mutex_;
  std::map<std::uint16_t, std::shared_ptr<Conn>> conns_;
  // Open requests being dialled, by id, with the number of the dial that answers each; guarded by
  // conns_mutex_.
  std::map<std::uint16_t, std::uint64_t> dialing_;
  std::uint64_t last_dial_ = 0;
  // Dials whose thread is not done with them yet, those the other side gave up included: they
  // count toward the connections open, so that opening and closing at once cannot pile them up.
  std::size_t dials_ = 0;
  std::mutex threads_mutex_;
  std::vector<std::thread> listeners_;
  // Ids with frames the tap left for the session loop, and how many; later frames of such an id
  // are left there too, behind them.
  std::mutex order_mutex_;
  std::map<std::uint16_t, std::uint32_t> behind_loop_;
  // Open requests the tap started but could not see through, with what the session loop says of
  // each in its stead (never dialling one again); guarded by order_mutex_.
  std::map<std::uint16_t, Dial> settled_;
};

}  // namespace tavrik_session::tunnel
