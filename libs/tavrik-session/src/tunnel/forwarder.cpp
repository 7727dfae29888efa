// The connection machinery both sides share, and what a session does with each tunnel message.

#include "tavrik-session/tunnel/forwarder.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "tavrik-base/thread.hpp"
#include "tavrik-net/tcp.hpp"
#include "tunnel/conn.hpp"
#include "tunnel/workers.hpp"

namespace tavrik_session::tunnel {

using tavrik_proto::tunnel::TunnelMessage;

namespace {

using namespace std::chrono_literals;

// The message kinds the link's reader thread treats apart.
constexpr std::uint8_t kOpenKind = 0, kDataKind = 3;
static_assert(std::is_same_v<std::variant_alternative_t<kOpenKind, TunnelMessage::Value>, TunnelMessage::Open>);
static_assert(std::is_same_v<std::variant_alternative_t<kDataKind, TunnelMessage::Value>, TunnelMessage::Data>);

// How long a thread blocks before it looks at its connection's state again.
constexpr auto kPoll = 200ms;

constexpr std::string_view kClosedAtOtherEnd = "the connection was closed at the other end";
constexpr std::string_view kFellBehind = "the forwarded connection fell too far behind";
constexpr std::string_view kTooMany = "too many forwarded connections are already open";

std::string unreachable(std::string_view target, std::string_view error) {
  return fmt::format("{} could not be reached: {}", target, error);
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

void prepare_socket(int fd) {
  // Small writes leave at once; a failure only costs latency.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One read from the local socket may fill several data messages, saving system calls when the
// program sends in bulk; they go out together, sealed on two cores
// (tavrik_crypto::noise::shared_batch_bytes). A quarter of the window: larger reads make each
// batch wait longer at every step before its acknowledgement comes back, which with a window
// as full as a bulk sender keeps it costs more than the system calls they save.
constexpr std::size_t kReadBlock = 4 * kReadSize;

// After a connection's thread has sent, the answer (a request's response, a stream's next bytes,
// the acknowledgement that reopens the window) often comes within a round trip of the link. The
// thread looks for it for a while before it sleeps: a sleeping thread is woken late wherever
// waking it wakes an idle core, which on a virtual machine made a 1-byte round trip through the
// tunnel twice as slow. It looks only where that paid off last time, when the previous wait after
// a send ended within twice the look: a new connection, or one whose answers come slower, never
// looks. Looking takes a core that other work may need: at most a quarter of the cores the
// process may use look at once, however many connections are busy (one at least, and none on a
// single core, where nothing could answer meanwhile), and a looker gives its core up at every
// turn to any thread waiting for it. That thread is often the very one that brings the answer:
// on two cores, a look that kept its core held the answer up for the whole look.
constexpr auto kLook = 200us;

// Polls `watched` without sleeping until something is ready or the look ends: poll's result, 0
// when nothing came or other connections' looks left no room for this one.
int look_before_sleeping(std::span<pollfd> watched) {
  static const int most_looking = [] {
    const auto cores = static_cast<int>(tavrik_base::usable_cores());
    return cores < 2 ? 0 : std::max(1, cores / 4);
  }();
  static std::atomic<int> looking{0};
  int ready = 0;
  if (looking.fetch_add(1) < most_looking) {
    const auto until = std::chrono::steady_clock::now() + kLook;
    do {
      ready = ::poll(watched.data(), watched.size(), 0);
      if (ready == 0) ::sched_yield();
    } while (ready == 0 && std::chrono::steady_clock::now() < until);
  }
  looking.fetch_sub(1);
  return ready;
}

}  // namespace

std::pair<std::shared_ptr<Forwarder>, tavrik_base::Receiver<TunnelEvent>> Forwarder::create(
    std::shared_ptr<tavrik_net::link::Link> link, bool viewer, ForwarderOptions options) {
  auto [events, receiver] = tavrik_base::unbounded_channel<TunnelEvent>();
  std::shared_ptr<Forwarder> forwarder(new Forwarder(std::move(link), viewer, options, std::move(events)));
  forwarder->link_->tap_tunnels(forwarder);
  return {std::move(forwarder), std::move(receiver)};
}

Forwarder::Forwarder(std::shared_ptr<tavrik_net::link::Link> link, bool viewer, ForwarderOptions options,
                     tavrik_base::Sender<TunnelEvent> events)
    : events_(std::move(events)), link_(std::move(link)), viewer_(viewer), options_(options),
      workers_(Workers::create(kMaxConnections)) {}

Forwarder::~Forwarder() { close_everything(); }

void Forwarder::handle(std::uint16_t id, std::uint8_t kind, std::uint8_t, std::vector<std::uint8_t> payload) {
  std::optional<Dial> settled;
  if (kind == kOpenKind) {
    // The tap keeps each id's frames in order, so the first open request of the id here is the
    // one it started.
    std::lock_guard lock(order_mutex_);
    if (auto it = settled_.find(id); it != settled_.end()) {
      settled = it->second;
      settled_.erase(it);
    }
  }
  if (settled) {
    settle(id, *settled);
  } else {
    act(id, kind, std::move(payload));
  }
  // One the tap left is done with: once none waits, the id's next frames may be taken at once.
  std::lock_guard lock(order_mutex_);
  if (auto it = behind_loop_.find(id); it != behind_loop_.end() && --it->second == 0) behind_loop_.erase(it);
}

void Forwarder::act(std::uint16_t id, std::uint8_t kind, std::vector<std::uint8_t> payload) {
  auto message = tavrik_proto::tunnel::decode_tunnel(id, kind, std::move(payload));
  if (!message) return;
  std::visit(Overloaded{
                 [&](TunnelMessage::Open& m) { serve_open(id, m.host, m.port); },
                 [&](TunnelMessage::Opened&) { opened(id); },
                 [&](TunnelMessage::Failed& m) { peer_closed(id, m.detail); },
                 [&](TunnelMessage::Data& m) { data(id, std::move(m.bytes)); },
                 [&](TunnelMessage::Ack& m) {
                   if (auto conn = find(id)) conn->state()->acknowledge(m.upto);
                 },
                 [&](TunnelMessage::Close& m) {
                   peer_closed(id, m.detail.empty() ? std::string(kClosedAtOtherEnd) : m.detail);
                 },
             },
             message->value);
}

bool Forwarder::take(tavrik_proto::session::Incoming::Tunnel& frame) {
  {
    // Behind one the session loop has not handled yet, a frame waits its turn there too.
    std::lock_guard lock(order_mutex_);
    if (auto it = behind_loop_.find(frame.id); it != behind_loop_.end()) {
      ++it->second;
      return false;
    }
  }
  if (take_now(frame)) return true;
  std::lock_guard lock(order_mutex_);
  ++behind_loop_[frame.id];
  return false;
}

std::size_t Forwarder::take_lent(std::uint16_t id, std::uint8_t kind,
                                 std::span<const std::span<const std::uint8_t>> payloads) {
  // Anything but bytes for a connection there is, and a frame that must wait its turn behind the
  // session loop, goes the usual way, which decides it as take() always does.
  if (kind != kDataKind) return 0;
  for (auto payload : payloads) {
    if (payload.size() > tavrik_proto::tunnel::kMaxData) return 0;
  }
  {
    std::lock_guard lock(order_mutex_);
    if (behind_loop_.contains(id)) return 0;
  }
  auto conn = find(id);
  return conn && deliver(*conn, payloads, true) ? payloads.size() : 0;
}

bool Forwarder::take_now(tavrik_proto::session::Incoming::Tunnel& frame) {
  const std::uint16_t id = frame.id;
  switch (frame.kind) {
    case kOpenKind: {
      // A refusal is sent on the link, which may wait: the session loop's to send.
      if (viewer_ || !allowed_.load() || open_count() >= kMaxConnections) return false;
      auto message = tavrik_proto::tunnel::decode_tunnel(id, frame.kind, std::move(frame.payload));
      if (!message) return true;  // dropped, as handle drops it
      const auto& open = *message->as<TunnelMessage::Open>();
      const Dial outcome = start_dial(id, open.host, open.port);
      if (outcome == Dial::started) return true;
      // Saying what became of it may wait on the link: the session loop says it, and does not
      // dial the request a second time.
      std::lock_guard lock(order_mutex_);
      settled_[id] = outcome;
      return false;
    }
    case kDataKind: {
      // Never more than one read's worth: larger ones are dropped, as handle drops them.
      if (frame.payload.size() > tavrik_proto::tunnel::kMaxData) return true;
      auto conn = find(id);
      if (!conn) return true;  // dropped, as handle drops it
      const std::span<const std::uint8_t> bytes = frame.payload;
      return deliver(*conn, std::span(&bytes, 1), true);
    }
    default:
      // The rest never waits: marking a connection closed, acknowledging, opening, dropping.
      act(id, frame.kind, std::move(frame.payload));
      return true;
  }
}

std::shared_ptr<Conn> Forwarder::find(std::uint16_t id) const {
  std::lock_guard lock(conns_mutex_);
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second;
}

std::size_t Forwarder::open_count() const {
  std::lock_guard lock(conns_mutex_);
  return conns_.size() + dials_;
}

bool Forwarder::send(std::uint16_t id, TunnelMessage message) {
  auto frame = tavrik_proto::tunnel::frame_tunnel(id, std::move(message));
  if (!frame) return false;
  // A thread of the tunnels' own writes at once when it can; the session loop only queues, so
  // that it never waits on the connection.
  if (moves_tunnel_bytes) return link_->send_now(std::span(&*frame, 1)).has_value();
  return link_->send(std::move(*frame)).has_value();
}

void Forwarder::refuse_open(std::uint16_t id, std::string_view detail) {
  send(id, TunnelMessage::Failed{std::string(detail)});
}

void Forwarder::serve_open(std::uint16_t id, const std::string& host, std::uint16_t port) {
  if (viewer_) return refuse_open(id, "the machine you connected to cannot open connections through this one");
  if (!allowed_.load()) return refuse_open(id, "you do not have permission to open connections through this computer");
  settle(id, start_dial(id, host, port));
}

void Forwarder::settle(std::uint16_t id, Dial outcome) {
  switch (outcome) {
    case Dial::started: return;
    case Dial::too_many: return refuse_open(id, kTooMany);
    case Dial::no_thread: return refuse_open(id, kNotSplit);
    // Its end has been reported here already; the other side learns of it as of any other end.
    case Dial::answered_no_thread: send(id, TunnelMessage::Close{}); return;
  }
}

bool Forwarder::end_dial(std::uint16_t id, std::uint64_t generation) {
  --dials_;
  auto it = dialing_.find(id);
  if (it == dialing_.end() || it->second != generation) return false;
  dialing_.erase(it);
  return running_.load();
}

Forwarder::Dial Forwarder::start_dial(std::uint16_t id, const std::string& host, std::uint16_t port) {
  std::uint64_t generation;
  bool reused;
  {
    std::lock_guard lock(conns_mutex_);
    // A forwarder that has closed starts nothing more; the peer hears of the session's end.
    if (!running_.load()) return Dial::no_thread;
    if (conns_.size() + dials_ >= kMaxConnections) return Dial::too_many;
    // A dial this one replaces for the same id goes on counting until its thread is done with it.
    ++dials_;
    generation = ++last_dial_;
    dialing_[id] = generation;
    reused = conns_.contains(id);
  }
  // The dial holds the forwarder only weakly: a session that ends meanwhile is not kept alive by
  // a name lookup or a connect, whose result is then dropped.
  std::weak_ptr<Forwarder> self = weak_from_this();
  auto timeout = options_.connect_timeout;
  std::string target = fmt::format("{}:{}", host, port);
  std::move_only_function<void()> job;
  auto address = tavrik_net::tcp::SocketAddress::parse(target);
  if (address && !reused) {
    // A numeric address needs no lookup, so its connect starts here without waiting. One on this
    // machine has connected by the time the call returns and is answered from here as well: the
    // answer goes back before any thread has had to be woken, which on an idle machine is much of
    // what opening a forwarded connection costs. (An id still held by a connection that has not
    // ended yet goes the usual way: entering it waits for that connection's thread.)
    auto begun = tavrik_net::tcp::start_connect(*address);
    if (begun && begun->connected) return open_at_once(id, generation, std::move(begun->socket), std::move(target));
    job = [self, id, generation, begun = std::move(begun), target, timeout]() mutable {
      auto socket = begun ? tavrik_net::tcp::finish_connect(std::move(*begun), timeout)
                          : std::expected<tavrik_base::Fd, tavrik_net::NetError>(std::unexpect, std::move(begun.error()));
      auto forwarder = self.lock();
      if (!forwarder) return;
      if (!socket) return forwarder->refuse_dial(id, generation, unreachable(target, socket.error().text()));
      forwarder->connected(id, generation, std::move(*socket), std::move(target));
    };
  } else {
    job = [self, id, generation, host, port, timeout] { dial(self, id, generation, host, port, timeout); };
  }
  if (workers_->run([job = std::move(job)]() mutable {
        moves_tunnel_bytes = true;
        job();
      })) {
    return Dial::started;
  }
  std::lock_guard lock(conns_mutex_);
  // One the other side gave up meanwhile needs no answer.
  return end_dial(id, generation) ? Dial::no_thread : Dial::started;
}

Forwarder::Dial Forwarder::open_at_once(std::uint16_t id, std::uint64_t generation, tavrik_base::Fd socket,
                                        std::string target) {
  bool abandoned = false;
  auto state = enter(id, std::move(socket), std::move(target), false, generation, &abandoned);
  if (abandoned) return Dial::started;
  if (!state) return Dial::no_thread;
  // Answered now when the link takes it without waiting, else first thing by the connection's
  // thread.
  const bool answered = answer(*state, true);
  if (start_thread(state, !answered)) return Dial::started;
  // The caller tells the other side, which may wait on the link.
  end_unstarted(*state, Tell::no);
  return answered ? Dial::answered_no_thread : Dial::no_thread;
}

void Forwarder::dial(const std::weak_ptr<Forwarder>& self, std::uint16_t id, std::uint64_t generation,
                     const std::string& host, std::uint16_t port, std::chrono::milliseconds connect_timeout) {
  auto refuse = [&](std::string_view detail) {
    if (auto forwarder = self.lock()) forwarder->refuse_dial(id, generation, detail);
  };
  std::string target = fmt::format("{}:{}", host, port);
  auto addresses = tavrik_net::tcp::resolve(target);
  if (!addresses) return refuse(fmt::format("{} could not be resolved: {}", target, addresses.error()));
  if (addresses->empty()) return refuse(fmt::format("nothing is listening at {}", target));
  tavrik_base::Fd socket;
  std::string last_error;
  for (const auto& address : *addresses) {
    auto connected = tavrik_net::tcp::connect_socket(address, connect_timeout);
    if (connected) {
      socket.reset(connected->release());
      break;
    }
    last_error = connected.error().text();
  }
  if (!socket) return refuse(unreachable(target, last_error));
  if (auto forwarder = self.lock()) forwarder->connected(id, generation, std::move(socket), std::move(target));
}

void Forwarder::refuse_dial(std::uint16_t id, std::uint64_t generation, std::string_view detail) {
  {
    std::lock_guard lock(conns_mutex_);
    // Abandoned: the other side has already closed it, and hears nothing more of it.
    if (!end_dial(id, generation)) return;
  }
  refuse_open(id, detail);
}

void Forwarder::connected(std::uint16_t id, std::uint64_t generation, tavrik_base::Fd socket, std::string target) {
  // Entered as not yet opened; this thread goes on to run it once it has answered.
  bool abandoned = false;
  auto state = enter(id, std::move(socket), std::move(target), false, generation, &abandoned);
  if (abandoned) return;
  if (!state) return refuse_open(id, kNotSplit);
  answer_and_run(state, true);
}

bool Forwarder::answer(ConnState& state, bool if_free) {
  if (if_free) {
    auto frame = tavrik_proto::tunnel::frame_tunnel(state.id, TunnelMessage::Opened{});
    if (!frame || !link_->send_if_free(std::span(&*frame, 1))) return false;
  } else if (!send(state.id, TunnelMessage::Opened{})) {
    return false;
  }
  // Reported before the connection runs, so that its end can never be reported first.
  report(TunnelEvent::ProgramConnected{state.id, state.target});
  state.opened.store(true);
  return true;
}

void Forwarder::answer_and_run(const std::shared_ptr<ConnState>& state, bool answer_first) {
  moves_tunnel_bytes = true;
  state->thread_started();
  if (!answer_first || answer(*state, false)) {
    run_connection(state);
  } else {
    end(state->id, "", state.get(), Tell::no);
  }
  state->thread_done();
}

bool Forwarder::start_thread(const std::shared_ptr<ConnState>& state, bool answer_first) {
  auto self = shared_from_this();
  return workers_->run([self, state, answer_first] { self->answer_and_run(state, answer_first); });
}

void Forwarder::end_unstarted(ConnState& state, Tell tell) {
  state.thread_done();
  end(state.id, "", &state, tell);
}

void Forwarder::opened(std::uint16_t id) {
  auto conn = find(id);
  if (!conn) return;
  auto& state = *conn->state();
  // Only this thread sets it on the viewer's side.
  if (state.opened.load()) return;
  report(TunnelEvent::ProgramConnected{id, state.target});
  send_first_bytes(state);
  state.opened.store(true);
  state.wake();
}

void Forwarder::send_first_bytes(ConnState& state) {
  // A program that speaks first has usually sent its request while the host was answering. It
  // goes on from here when the link takes it without waiting, rather than after the connection's
  // thread has been woken and got a core. Nothing else reads the socket until the connection is
  // marked opened, so the bytes looked at are the ones taken off once they have gone.
  if (!state.alive.load() || state.peer_closed()) return;
  std::vector<std::uint8_t> bytes(kReadSize);
  const ssize_t n = ::recv(state.fd(), bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return;  // nothing yet, the program's end or a failure: the thread learns of it
  bytes.resize(static_cast<std::size_t>(n));
  const tavrik_proto::scheduler::Outgoing frame(tavrik_proto::wire::Channel::Tunnel(state.id), kDataKind, 0,
                                                std::move(bytes));
  if (!link_->send_if_free(std::span(&frame, 1))) return;
  (void)!::recv(state.fd(), nullptr, static_cast<std::size_t>(n), MSG_DONTWAIT | MSG_TRUNC);
  state.sent.fetch_add(static_cast<std::uint64_t>(n));
}

void Forwarder::peer_closed(std::uint16_t id, std::string_view reason) {
  {
    std::lock_guard lock(conns_mutex_);
    // A close for an open request still being dialled abandons the dial.
    if (dialing_.erase(id) > 0) return;
  }
  // What already arrived is still written out: the connection's thread writes what waits and
  // then ends the connection with this reason.
  if (auto conn = find(id)) conn->state()->mark_peer_closed(std::string(reason));
}

void Forwarder::data(std::uint16_t id, std::vector<std::uint8_t> bytes) {
  const std::span<const std::uint8_t> message = bytes;
  if (auto conn = find(id)) deliver(*conn, std::span(&message, 1), false);
}

bool Forwarder::deliver(Conn& conn, std::span<const std::span<const std::uint8_t>> messages, bool from_tap) {
  auto& state = *conn.state();
  const bool nothing = std::ranges::all_of(messages, [](auto message) { return message.empty(); });
  if (nothing || state.peer_closed()) return true;
  bool now_waiting = false;
  auto outcome = state.backlog.deliver(messages, kQueueBytes, state.counts(), now_waiting);
  if (outcome == Backlog::Push::taken) {
    // The connection's thread writes what the socket could not take, once it has room, and sends
    // the acknowledgements that data going back does not carry; it may wait on the link. The
    // link's reader sends one itself when the link takes it at once: the sender's window opens
    // without waiting for the connection's thread to be woken and to get a core.
    if (!now_waiting && from_tap && state.ack_due() && acknowledge_at_once(state)) return true;
    if (now_waiting || state.ack_due()) state.wake();
    return true;
  }
  // Ending a connection waits for its thread and on the link, which the tap never may: the
  // session loop does it, and takes every later message of the connection too, behind this one.
  if (from_tap) return false;
  end(state.id, outcome == Backlog::Push::full ? kFellBehind : "", &state, Tell::yes);
  return true;
}

bool Forwarder::acknowledge_at_once(ConnState& state) {
  auto owed = state.ack_owed();
  if (!owed) return true;
  auto frame = tavrik_proto::tunnel::frame_tunnel(state.id, TunnelMessage::Ack{owed->total});
  if (!frame || !link_->send_if_free(std::span(&*frame, 1))) return false;
  state.ack_sent(*owed);
  return true;
}

std::optional<Forwarder::Parts> Forwarder::connection_parts(int socket) const {
  prepare_socket(socket);
  // The thread and the backlog use a descriptor of their own, which lives as long as they may, so
  // that neither ever uses a number that was closed and given to something else meanwhile.
  Parts parts{tavrik_base::Fd(::fcntl(socket, F_DUPFD_CLOEXEC, 0)),
              tavrik_base::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))};
  if (!parts.own || !parts.wake ||
      ::fcntl(parts.own.get(), F_SETFL, ::fcntl(parts.own.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return std::nullopt;
  }
  return parts;
}

std::shared_ptr<ConnState> Forwarder::enter(std::uint16_t id, tavrik_base::Fd socket, std::string target,
                                            bool opened, std::optional<std::uint64_t> dial, bool* abandoned) {
  auto parts = connection_parts(socket.get());
  if (!parts) {
    if (dial) {
      std::lock_guard lock(conns_mutex_);
      if (!end_dial(id, *dial)) {
        if (abandoned) *abandoned = true;
        return nullptr;
      }
    }
    report(TunnelEvent::TunnelNotice{std::string(kNotSplit)});
    return nullptr;
  }

  auto state =
      std::make_shared<ConnState>(id, std::move(target), opened, std::move(parts->own), std::move(parts->wake));
  auto conn = std::make_shared<Conn>(state, std::move(socket));
  std::shared_ptr<Conn> replaced;
  {
    std::lock_guard lock(conns_mutex_);
    if (dial && !end_dial(id, *dial)) {
      if (abandoned) *abandoned = true;
      return nullptr;
    }
    if (!running_.load()) return nullptr;
    auto& slot = conns_[id];
    replaced = std::exchange(slot, conn);
  }
  // A reused id: the old connection's thread is stopped before the new one starts. The other
  // side reused the id, so it is not told of the old one's end.
  if (replaced) report_end(*replaced, "", Tell::no);
  return state;
}

void Forwarder::finish(std::uint16_t id, std::string_view reason) { end(id, reason, nullptr, Tell::no); }

void Forwarder::end(std::uint16_t id, std::string_view reason, const ConnState* who, Tell tell) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(conns_mutex_);
    auto it = conns_.find(id);
    if (it == conns_.end() || (who != nullptr && it->second->state().get() != who)) return;
    conn = std::move(it->second);
    conns_.erase(it);
  }
  report_end(*conn, reason, tell);
}

void Forwarder::report_end(Conn& conn, std::string_view reason, Tell tell) {
  conn.stop();
  auto& state = *conn.state();
  // Its thread has stopped (or is the caller) and its backlog writes nothing more, so the counts
  // are final and no data of this connection can follow the close.
  if (tell == Tell::yes) send(state.id, TunnelMessage::Close{});
  if (!reason.empty()) report(TunnelEvent::TunnelNotice{fmt::format("{}: {}", state.target, reason)});
  report(TunnelEvent::ConnectionEnded{state.id, state.sent.load(), state.written.load()});
}

void Forwarder::close_everything() {
  running_.store(false);
  workers_->stop();
  link_->untap_tunnels(this);
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(conns_mutex_);
    dialing_.clear();
    for (auto& [id, conn] : conns_) conns.push_back(std::move(conn));
    conns_.clear();
  }
  // Halt all first and join afterwards, so that the waits overlap.
  for (auto& conn : conns) conn->halt();
  for (auto& conn : conns) conn->join();
  conns.clear();

  std::vector<std::thread> listeners;
  {
    std::lock_guard lock(threads_mutex_);
    listeners.swap(listeners_);
  }
  join_others(listeners);
}

void Forwarder::run_connection(const std::shared_ptr<ConnState>& state_ptr) {
  ConnState& state = *state_ptr;
  const int fd = state.fd();

  // The running total at the end of each data message the other side has not acknowledged yet.
  std::deque<std::uint64_t> unacked;
  bool counted_first = false;  // what was sent before this thread read (send_first_bytes) is in it
  auto may_read = [&] {
    if (!counted_first && state.opened.load()) {
      counted_first = true;
      if (auto first = state.sent.load(); first > 0) unacked.push_back(first);
    }
    std::uint64_t acked = state.acked.load();
    while (!unacked.empty() && unacked.front() <= acked) unacked.pop_front();
    return state.opened.load() && state.sent.load() - acked < kWindow && unacked.size() < kMaxUnackedMessages;
  };
  // Totals are cumulative, so one acknowledgement covers everything written so far, whoever
  // wrote it; what data going back carried already is not sent again.
  auto acknowledge = [&] {
    if (state.peer_closed()) return;
    if (auto total = state.claim_ack()) send(state.id, TunnelMessage::Ack{*total});
  };
  std::vector<std::uint8_t> block(kReadBlock);
  std::vector<tavrik_proto::scheduler::Outgoing> frames;
  // Message buffers the link gave back (it keeps those it queues), filled again by later reads.
  std::vector<std::vector<std::uint8_t>> spare;
  std::size_t last_read = 0;
  bool just_sent = false;  // the coming wait follows a send
  auto wait_after_send = std::chrono::steady_clock::duration::max();  // how long the last one took

  // Reads what the program sent and sends it on; false once the connection is over.
  auto read_and_send = [&] {
    // At most what the window and the message cap leave room for, but always one whole message:
    // the window is overshot by less than one message at most.
    std::size_t room = static_cast<std::size_t>(kWindow - (state.sent.load() - state.acked.load()));
    std::size_t want =
        std::min({kReadBlock, (kMaxUnackedMessages - unacked.size()) * kReadSize, std::max(room, kReadSize)});
    // A program that sends in bulk is read straight into the messages' buffers; small reads go
    // through the block, so that a buffer is never filled out to a whole message for a few bytes.
    const bool bulk = last_read >= kReadSize;
    const std::size_t pieces = (want + kReadSize - 1) / kReadSize;
    ssize_t n;
    if (bulk) {
      iovec parts[kReadBlock / kReadSize];
      // Filled from the back of the spare ones, the order in which the messages take them.
      while (spare.size() < pieces) spare.emplace(spare.begin());
      for (std::size_t i = 0; i < pieces; ++i) {
        auto& piece = spare[spare.size() - 1 - i];
        piece.resize(kReadSize);
        parts[i] = {piece.data(), std::min(kReadSize, want - i * kReadSize)};
      }
      n = ::readv(fd, parts, static_cast<int>(pieces));
    } else {
      n = ::recv(fd, block.data(), want, MSG_DONTWAIT);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) {
      // The program closed its end or its socket failed; a stop from this side reads the same
      // way and is not reported again. Once the other side has closed too, the loop ends the
      // connection with its reason when what waits is written.
      if (!state.alive.load()) return false;
      if (state.peer_closed()) return true;
      end(state.id, "", &state, Tell::yes);
      return false;
    }
    last_read = static_cast<std::size_t>(n);
    frames.clear();
    // What this side owes for bytes written to the program rides along with the bytes going back.
    if (auto total = state.claim_ack()) {
      if (auto ack = tavrik_proto::tunnel::frame_tunnel(state.id, TunnelMessage::Ack{*total})) {
        frames.push_back(std::move(*ack));
      }
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += kReadSize) {
      std::size_t size = std::min(kReadSize, static_cast<std::size_t>(n) - at);
      std::vector<std::uint8_t> bytes;
      if (!spare.empty()) {
        bytes = std::move(spare.back());
        spare.pop_back();
      }
      if (bulk) {
        bytes.resize(size);
      } else {
        bytes.assign(block.begin() + static_cast<std::ptrdiff_t>(at),
                     block.begin() + static_cast<std::ptrdiff_t>(at + size));
      }
      unacked.push_back(state.sent.fetch_add(size) + size);
      frames.emplace_back(tavrik_proto::wire::Channel::Tunnel(state.id), kDataKind, 0, std::move(bytes));
    }
    // A link that refuses is gone: the session's end stops this connection.
    if (!link_->send_now(frames)) return false;
    just_sent = true;
    for (auto& frame : frames) {
      if (frame.kind == kDataKind && frame.body.capacity() >= kReadSize) spare.push_back(std::move(frame.body));
    }
    return true;
  };

  while (state.alive.load()) {
    if (state.backlog.failed()) {
      // The program's socket refused bytes for it.
      if (state.peer_closed()) return end(state.id, state.peer_reason(), &state, Tell::no);
      return end(state.id, "", &state, Tell::yes);
    }
    const bool waiting = state.backlog.waiting();
    if (state.peer_closed() && !waiting) {
      // Everything the other side sent before it closed is written: now the program sees the end.
      ::shutdown(fd, SHUT_WR);
      return end(state.id, state.peer_reason(), &state, Tell::no);
    }
    if (state.ack_due()) acknowledge();

    auto now = std::chrono::steady_clock::now();
    auto until = now + kPoll;
    if (!state.opened.load()) {
      // The viewer's connection waits for the host's answer, for a while.
      if (auto answer_by = state.answer_by()) {
        // The host may still connect later; the close tells it not to keep that connection.
        if (now >= *answer_by) return end(state.id, "the other machine did not answer in time", &state, Tell::yes);
        until = std::min(until, *answer_by);
      }
    }
    // Told of acknowledgements while it cannot read; checked again after saying so, so that one
    // that came in between is not missed.
    bool reading = !state.peer_closed() && may_read();
    if (!reading) {
      state.waits_to_read.store(true);
      reading = !state.peer_closed() && may_read();
    }
    // A socket watched for nothing is left out of the poll: one that failed or hung up would
    // otherwise be reported ready at every turn while this connection waits for the peer. It is
    // read, and so learnt of, once the window opens again.
    const auto events = static_cast<short>((reading ? POLLIN : 0) | (waiting ? POLLOUT : 0));
    pollfd watched[2] = {{events != 0 ? fd : -1, events, 0}, {state.wake_fd(), POLLIN, 0}};
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    int ready = 0;
    if (just_sent && wait_after_send < 2 * kLook) ready = look_before_sleeping(watched);
    if (ready == 0) ready = ::poll(watched, 2, static_cast<int>(std::max<decltype(wait)>(wait, 0)));
    if (just_sent) wait_after_send = std::chrono::steady_clock::now() - now;
    just_sent = false;
    state.waits_to_read.store(false);
    if (ready < 0 && errno != EINTR) return end(state.id, "", &state, Tell::yes);
    if (watched[1].revents & POLLIN) {
      std::uint64_t count;
      (void)!::read(state.wake_fd(), &count, sizeof count);
    }
    if (!state.alive.load()) return;
    if (watched[0].revents & POLLOUT) {
      state.backlog.flush(state.counts());
      // An idle connection never leaves an acknowledgement owing.
      if (!state.backlog.waiting()) acknowledge();
    }
    // A socket that failed or hung up is read too, to learn which.
    if (reading && (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) && !read_and_send()) return;
    // Quiet for a while: bytes written at once and acknowledged by nothing going back are now.
    if (ready == 0) acknowledge();
  }
}

}  // namespace tavrik_session::tunnel
