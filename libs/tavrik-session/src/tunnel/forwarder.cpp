// The connection machinery both sides share, and what a session does with each tunnel message.

#include "tavrik-session/tunnel/forwarder.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "tavrik-base/thread.hpp"
#include "tavrik-net/tcp.hpp"
#include "tunnel/conn.hpp"

namespace tavrik_session::tunnel {

using tavrik_proto::tunnel::TunnelMessage;

namespace {

using namespace std::chrono_literals;

// The message kinds the link's reader thread hands over at once.
constexpr std::uint8_t kOpenedKind = 1, kDataKind = 3, kAckKind = 4;
static_assert(std::is_same_v<std::variant_alternative_t<kOpenedKind, TunnelMessage::Value>, TunnelMessage::Opened>);
static_assert(std::is_same_v<std::variant_alternative_t<kDataKind, TunnelMessage::Value>, TunnelMessage::Data>);
static_assert(std::is_same_v<std::variant_alternative_t<kAckKind, TunnelMessage::Value>, TunnelMessage::Ack>);

// How long a thread blocks before it looks at its connection's state again.
constexpr auto kPoll = 200ms;

constexpr std::string_view kClosedAtOtherEnd = "the connection was closed at the other end";
constexpr std::string_view kFellBehind = "the forwarded connection fell too far behind";
constexpr std::string_view kNotSplit = "the forwarded connection could not be split";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

void prepare_socket(int fd) {
  // Small writes leave at once, and a reader notices a stop within the receive time-out even
  // when nothing arrives. Failures only cost latency.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval timeout{0, std::chrono::duration_cast<std::chrono::microseconds>(kPoll).count()};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// One read from the local socket may fill several data messages, saving system calls when the
// program sends in bulk; they go out together, and a batch this large is sealed on two cores
// (tavrik_crypto::noise::shared_batch_bytes).
constexpr std::size_t kReadBlock = 8 * kReadSize;

// Writes the chunks in order with as few system calls as the socket allows, counting each whole
// chunk (a message, or what of one the socket did not take at once) as it goes. False when the
// socket fails or takes nothing.
bool write_batch(int fd, const std::deque<Chunk>& batch, ConnState& state) {
  constexpr std::size_t kMaxParts = 64;
  std::size_t next = 0;   // first chunk not completely written
  std::size_t offset = 0;  // bytes of it already written
  while (next < batch.size()) {
    iovec parts[kMaxParts];
    std::size_t count = 0;
    for (std::size_t i = next; i < batch.size() && count < kMaxParts; ++i, ++count) {
      std::size_t skip = i == next ? offset : 0;
      parts[count] = {const_cast<std::uint8_t*>(batch[i].data()) + skip, batch[i].size() - skip};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      std::size_t rest = batch[next].size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      state.written.fetch_add(batch[next].size());
      state.messages.fetch_add(1);
      ++next;
      offset = 0;
    }
  }
  return true;
}

// Keeps a descriptor alive for a thread body, which std::function needs to be copyable.
std::shared_ptr<tavrik_base::Fd> hold(tavrik_base::Fd fd) { return std::make_shared<tavrik_base::Fd>(std::move(fd)); }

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
    : events_(std::move(events)), link_(std::move(link)), viewer_(viewer), options_(options) {}

Forwarder::~Forwarder() { close_everything(); }

void Forwarder::handle(std::uint16_t id, std::uint8_t kind, std::uint8_t, std::vector<std::uint8_t> payload) {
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
  const std::uint16_t id = frame.id;
  switch (frame.kind) {
    case kDataKind: {
      // Never more than one read's worth: larger ones are dropped, as handle drops them.
      if (frame.payload.size() > tavrik_proto::tunnel::kMaxData) return true;
      auto conn = find(id);
      if (!conn) return true;  // dropped, as handle drops it
      return deliver(*conn, frame.payload, true);
    }
    case kAckKind:
    case kOpenedKind:
      handle(id, frame.kind, frame.flags, std::move(frame.payload));
      return true;
    default:
      // Opening, closing and refusing may wait on the link or on threads: the session loop's.
      return false;
  }
}

std::shared_ptr<Conn> Forwarder::find(std::uint16_t id) const {
  std::lock_guard lock(conns_mutex_);
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second;
}

std::size_t Forwarder::open_count() const {
  std::lock_guard lock(conns_mutex_);
  return conns_.size() + dialing_.size();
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
  std::uint64_t generation;
  {
    std::lock_guard lock(conns_mutex_);
    if (conns_.size() + dialing_.size() >= kMaxConnections) {
      generation = 0;
    } else {
      generation = ++dials_;
      dialing_[id] = generation;
    }
  }
  if (generation == 0) return refuse_open(id, "too many forwarded connections are already open");
  // The dial holds the forwarder only weakly: a session that ends meanwhile is not kept alive by
  // a name lookup or a connect, whose result is then dropped.
  std::weak_ptr<Forwarder> self = weak_from_this();
  auto timeout = options_.connect_timeout;
  auto started = tavrik_base::spawn_detached({fmt::format("tavrik-tunnel-open-{}", id)},
                                             [self, id, generation, host, port, timeout] {
                                               moves_tunnel_bytes = true;
                                               dial(self, id, generation, host, port, timeout);
                                             });
  // Without a thread of its own it is answered here, as it would be there.
  if (!started) dial(self, id, generation, host, port, timeout);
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
  if (!socket) return refuse(fmt::format("{} could not be reached: {}", target, last_error));
  if (auto forwarder = self.lock()) forwarder->connected(id, generation, std::move(socket), std::move(target));
}

void Forwarder::refuse_dial(std::uint16_t id, std::uint64_t generation, std::string_view detail) {
  {
    std::lock_guard lock(conns_mutex_);
    auto it = dialing_.find(id);
    // Abandoned: the other side has already closed it, and hears nothing more of it.
    if (it == dialing_.end() || it->second != generation) return;
    dialing_.erase(it);
  }
  refuse_open(id, detail);
}

void Forwarder::connected(std::uint16_t id, std::uint64_t generation, tavrik_base::Fd socket, std::string target) {
  // Entered as not yet opened, so that its reader sends nothing before the opened message.
  bool abandoned = false;
  auto state = enter(id, std::move(socket), target, false, generation, &abandoned);
  if (abandoned) return;
  if (!state) return refuse_dial(id, generation, kNotSplit);
  if (!send(id, TunnelMessage::Opened{})) return end(id, "", state.get(), Tell::no);
  // Reported before the reader may run, so that its end can never be reported first.
  report(TunnelEvent::ProgramConnected{id, std::move(target)});
  state->opened.store(true);
  state->wake();
}

void Forwarder::opened(std::uint16_t id) {
  auto conn = find(id);
  if (!conn) return;
  auto& state = *conn->state();
  // Only this thread sets it on the viewer's side.
  if (state.opened.load()) return;
  report(TunnelEvent::ProgramConnected{id, state.target});
  state.opened.store(true);
  state.wake();
}

void Forwarder::peer_closed(std::uint16_t id, std::string_view reason) {
  {
    std::lock_guard lock(conns_mutex_);
    // A close for an open request still being dialled abandons the dial.
    if (dialing_.erase(id) > 0) return;
  }
  auto conn = find(id);
  if (!conn) return;
  auto& state = *conn->state();
  if (!state.mark_peer_closed(std::string(reason))) return;
  // What already arrived is still written out: the writer drains the queue and then ends the
  // connection with this reason. Without a writer nobody would, so it ends here.
  state.chunks.close_input();
  if (!state.writer_running.load()) end(id, reason, &state, Tell::no);
}

void Forwarder::data(std::uint16_t id, std::vector<std::uint8_t> bytes) {
  if (auto conn = find(id)) deliver(*conn, bytes, false);
}

bool Forwarder::deliver(Conn& conn, std::vector<std::uint8_t>& bytes, bool from_tap) {
  auto& state = *conn.state();
  if (bytes.empty() || state.peer_closed()) return true;
  if (from_tap && state.detoured.load()) return false;
  auto outcome = state.chunks.deliver(bytes, kQueueBytes, conn.fd(), state.written, state.messages);
  if (outcome == ChunkQueue::Push::queued) {
    // Acknowledged by the writer, which may wait on the link; sooner by data going back.
    if (state.ack_due()) state.chunks.want_ack();
    return true;
  }
  // Ending a connection waits for its threads and on the link, which the tap never may: the
  // session loop does it, and takes every later message of the connection too, behind this one.
  if (from_tap) {
    state.detoured.store(true);
    return false;
  }
  end(state.id, outcome == ChunkQueue::Push::full ? kFellBehind : "", &state, Tell::yes);
  return true;
}

bool Forwarder::install(std::uint16_t id, tavrik_base::Fd socket, std::string target, bool opened) {
  return enter(id, std::move(socket), std::move(target), opened) != nullptr;
}

std::shared_ptr<ConnState> Forwarder::enter(std::uint16_t id, tavrik_base::Fd socket, std::string target,
                                            bool opened, std::optional<std::uint64_t> dial, bool* abandoned) {
  prepare_socket(socket.get());
  // Each thread owns a descriptor of its own, so that neither ever uses a number that was closed
  // and given to something else meanwhile.
  tavrik_base::Fd for_reader(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
  if (!for_reader) {
    report(TunnelEvent::TunnelNotice{std::string(kNotSplit)});
    return nullptr;
  }
  tavrik_base::Fd for_writer(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
  if (!for_writer) return nullptr;

  auto state = std::make_shared<ConnState>(id, std::move(target), opened);
  auto conn = std::make_shared<Conn>(state, std::move(socket));
  std::shared_ptr<Conn> replaced;
  {
    std::lock_guard lock(conns_mutex_);
    if (dial) {
      auto it = dialing_.find(id);
      if (!running_.load() || it == dialing_.end() || it->second != *dial) {
        if (abandoned) *abandoned = true;
        return nullptr;
      }
      dialing_.erase(it);
    }
    if (!running_.load()) return nullptr;
    auto& slot = conns_[id];
    replaced = std::exchange(slot, conn);
  }
  // A reused id: the old connection's threads are stopped before the new ones start. The other
  // side reused the id, so it is not told of the old one's end.
  if (replaced) report_end(*replaced, "", Tell::no);

  // The connection is in the table before its threads start, so that one that ends at once
  // finds itself there and leaves nothing behind.
  auto self = shared_from_this();
  auto reader_fd = hold(std::move(for_reader));
  auto reader = tavrik_base::spawn_named(fmt::format("tavrik-tunnel-read-{}", id),
                                         [self, state, reader_fd] { self->read_loop(*state, reader_fd->get()); });
  if (reader) conn->keep(std::move(*reader));

  auto writer_fd = hold(std::move(for_writer));
  auto writer = tavrik_base::spawn_named(fmt::format("tavrik-tunnel-write-{}", id),
                                         [self, state, writer_fd] { self->write_loop(*state, writer_fd->get()); });
  if (writer) {
    conn->keep(std::move(*writer));
  } else {
    state->writer_running.store(false);
    state->chunks.consumer_gone();
    if (state->peer_closed()) end(id, state->peer_reason(), state.get(), Tell::no);
  }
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
  state.chunks.settle();
  // Both threads have stopped (or one is the caller), so the counts are final and no data of
  // this connection can follow the close.
  if (tell == Tell::yes) send(state.id, TunnelMessage::Close{});
  if (!reason.empty()) report(TunnelEvent::TunnelNotice{fmt::format("{}: {}", state.target, reason)});
  report(TunnelEvent::ConnectionEnded{state.id, state.sent.load(), state.written.load()});
}

void Forwarder::close_everything() {
  running_.store(false);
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

void Forwarder::read_loop(ConnState& state, int fd) {
  moves_tunnel_bytes = true;
  // The running total at the end of each data message the other side has not acknowledged yet.
  std::deque<std::uint64_t> unacked;
  auto may_read = [&] {
    std::uint64_t acked = state.acked.load();
    while (!unacked.empty() && unacked.front() <= acked) unacked.pop_front();
    return state.opened.load() && state.sent.load() - acked < kWindow && unacked.size() < kMaxUnackedMessages;
  };
  std::vector<std::uint8_t> block(kReadBlock);
  std::vector<tavrik_proto::scheduler::Outgoing> frames;
  // Message buffers the link gave back (it keeps those it queues), filled again by later reads.
  std::vector<std::vector<std::uint8_t>> spare;
  while (state.alive.load() && !state.peer_closed()) {
    if (!may_read()) {
      auto until = std::chrono::steady_clock::now() + kPoll;
      if (!state.opened.load()) {
        // The viewer's connection waits for the host's answer, for a while.
        auto answer_by = state.answer_by();
        if (answer_by && std::chrono::steady_clock::now() >= *answer_by) {
          // The host may still connect later; the close tells it not to keep that connection.
          return end(state.id, "the other machine did not answer in time", &state, Tell::yes);
        }
        if (answer_by) until = std::min(until, *answer_by);
      }
      state.wait_for(until, [&] { return !state.alive.load() || state.peer_closed() || may_read(); });
      continue;
    }
    // At most what the window and the message cap leave room for, but always one whole message:
    // the window is overshot by less than one message at most.
    std::size_t room = static_cast<std::size_t>(kWindow - (state.sent.load() - state.acked.load()));
    std::size_t want = std::min({kReadBlock, (kMaxUnackedMessages - unacked.size()) * kReadSize,
                                 std::max(room, kReadSize)});
    ssize_t n = ::recv(fd, block.data(), want, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) {
      // The program closed its end or its socket failed; a stop from this side reads the same
      // way and is not reported again.
      if (state.alive.load() && !state.peer_closed()) end(state.id, "", &state, Tell::yes);
      return;
    }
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
      bytes.assign(block.begin() + static_cast<std::ptrdiff_t>(at),
                   block.begin() + static_cast<std::ptrdiff_t>(at + size));
      unacked.push_back(state.sent.fetch_add(size) + size);
      frames.emplace_back(tavrik_proto::wire::Channel::Tunnel(state.id), kDataKind, 0, std::move(bytes));
    }
    // A link that refuses is gone: the session's end stops this connection.
    if (!link_->send_now(frames)) return;
    for (auto& frame : frames) {
      if (frame.kind == kDataKind && frame.body.capacity() >= kReadSize) spare.push_back(std::move(frame.body));
    }
  }
}

void Forwarder::write_loop(ConnState& state, int fd) {
  moves_tunnel_bytes = true;
  struct Gone {
    ConnState& state;
    ~Gone() { state.chunks.consumer_gone(); }
  } gone{state};
  // Totals are cumulative, so one acknowledgement covers everything written so far, whoever
  // wrote it; what data going back carried already is not sent again.
  auto acknowledge = [&] {
    if (state.peer_closed()) return;
    auto total = state.claim_ack();
    if (!total) return;
    if (auto ack = tavrik_proto::tunnel::frame_tunnel(state.id, TunnelMessage::Ack{*total})) {
      (void)link_->send_now(std::span(&*ack, 1));
    }
  };
  auto failed = [&] {
    if (!state.alive.load()) return;
    if (state.peer_closed()) return end(state.id, state.peer_reason(), &state, Tell::no);
    end(state.id, "", &state, Tell::yes);
  };
  std::deque<Chunk> batch;
  while (state.alive.load()) {
    batch.clear();
    switch (state.chunks.take(batch, kPoll)) {
      case ChunkQueue::Take::timeout:
      case ChunkQueue::Take::ack:
        // Asked for, or the connection went quiet with bytes written at once still owed.
        acknowledge();
        continue;
      case ChunkQueue::Take::cancelled: return;
      case ChunkQueue::Take::failed: return failed();
      case ChunkQueue::Take::drained:
        // Everything the other side sent before it closed is written: now the program sees the end.
        ::shutdown(fd, SHUT_WR);
        return end(state.id, state.peer_reason(), &state, Tell::no);
      case ChunkQueue::Take::chunks: break;
    }
    bool written = write_batch(fd, batch, state);
    state.chunks.done_writing();
    if (!written) return failed();
    // While more is already waiting it is written first, up to a quarter of the window, so that
    // bulk transfers send few acknowledgements and an idle connection never leaves one owing.
    if (state.ack_due() || state.chunks.empty()) acknowledge();
  }
}

}  // namespace tavrik_session::tunnel
