#include "tavrik-relay/service.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cmath>
#include <latch>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "tavrik-crypto/random.hpp"
#include "tavrik-relay/threads.hpp"

namespace tavrik_relay {
namespace {

constexpr std::size_t kCopyBuffer = 65'536;

bool answer(const Fd& connection, RelayStatus status) {
  return send_now(connection.get(), RelayAnswer{status}.encode()).has_value();
}

// Gives a request's place up on every way out of it, before its connections close.
class PlaceHeld {
 public:
  PlaceHeld(const Context& context, const RoutingKey& key, std::shared_ptr<registry::Place> place)
      : context_(context), key_(key), place_(std::move(place)) {}
  PlaceHeld(const PlaceHeld&) = delete;
  PlaceHeld& operator=(const PlaceHeld&) = delete;
  ~PlaceHeld() { end(); }

  // The viewer said nothing at all, which its address is remembered for.
  void fruitless() { fruitless_ = true; }
  void end() {
    if (done_) return;
    done_ = true;
    std::lock_guard lock(context_.registry->mutex);
    context_.registry->registry.end_place(key_, *place_, fruitless_, context_.limits);
  }

 private:
  const Context& context_;
  RoutingKey key_;
  std::shared_ptr<registry::Place> place_;
  bool fruitless_ = false;
  bool done_ = false;
};

// Where a request came from, as the limits count it: an IPv6 subscriber by its /64,
// so that the addresses of one block do not each take places of their own.
std::string viewer_address(int fd) {
  auto peer = SocketAddress::peer_of(fd);
  return peer ? peer->source() : std::string("unknown");
}

// Whether the viewer sent something (or ended its side) within `limit`, or the host's end closed
// meanwhile, which the splice then passes on at once. The host's own first bytes do not count.
bool viewer_spoke_or_host_left(int viewer, int host, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    pollfd ends[2] = {{viewer, POLLIN, 0}, {host, POLLRDHUP, 0}};
    const int n = ::poll(ends, 2, tavrik_base::poll_timeout(until - Clock::now()));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// A registration that a newer one replaced is not dropped in silence: its host would go on
// pinging a channel the relay no longer routes anybody to, and never sign in again. The relay
// sends it a Register for its own key, which a host reads as "taken over" (an older host fails
// the channel as unexpected), closes the channel, and the host signs in again at once. The newest
// registration wins because the relay cannot tell a host from anybody else who knows its twelve
// digits: keeping the older one instead would let a stranger who signed in first hold the key
// for as long as it liked, and would keep out a host whose network changed until its old
// connection timed out.
void let_go(registry::ControlHandle& replaced, const RoutingKey& key) {
  {
    // A Wanted message being written holds the lock; the shutdown below ends that write as well.
    std::unique_lock lock(replaced.write_lock, std::try_to_lock);
    if (lock.owns_lock()) (void)send_now(replaced.fd.get(), RelayMessage{Kind::Register, key, Ticket{}}.encode());
  }
  ::shutdown(replaced.fd.get(), SHUT_RDWR);
}

void refuse(Fd connection, const std::string& peer, const Refuse& refusal, const Context& context) {
  answer(connection, refusal.status);
  if (!refusal.reason.empty()) context.log->event(fmt::format("{}: refused, {}", peer, refusal.reason));
}

void sign_in(Fd connection, const std::string& peer, const RoutingKey& key, const Context& context) {
  if (!answer(connection, RelayStatus::GoAhead)) return;
  auto copy = duplicate(connection.get());
  if (!copy) {
    context.log->failure(fmt::format("{}: cannot duplicate the connection: {}", peer, copy.error().text()));
    return;
  }
  const std::string name = short_key(key);
  std::shared_ptr<registry::ControlHandle> handle, replaced;
  {
    std::lock_guard lock(context.registry->mutex);
    replaced = context.registry->registry.register_machine(key, std::move(*copy));
    handle = context.registry->registry.find(key)->control;
  }
  context.log->event(fmt::format("{}: {} {}", peer, name,
                                 replaced ? "signed in again, replacing an older connection" : "signed in"));
  if (replaced) let_go(*replaced, key);
  replaced.reset();

  // Whatever the host sends here (its pings) is read and dropped. A host pings every 25 s, so a
  // control channel silent for much longer belongs to a host that is gone without a word.
  MessageBytes discard;
  while (read_exact(connection.get(), discard, context.timings.control_idle) == ReadEnd::complete) {
  }

  bool removed;
  {
    std::lock_guard lock(context.registry->mutex);
    removed = context.registry->registry.forget(key, handle);
  }
  if (removed) context.log->event(fmt::format("{}: {} signed out", peer, name));
}

// Writes one Wanted message whole under the control write lock. A message torn by the time-out
// would leave the host's reader out of step for good, so that control channel is ended: the host
// then signs in again with a clean stream.
bool send_wanted(registry::ControlHandle& control, const MessageBytes& wanted, const Timings& timings) {
  std::lock_guard lock(control.write_lock);
  Sent sent = send_all_until(control.fd.get(), wanted, Clock::now() + timings.wanted_send);
  if (!sent.complete() && sent.bytes > 0) ::shutdown(control.fd.get(), SHUT_RDWR);
  return sent.complete();
}

// Who took a place over, read under the lock; empty while the place is still the request's own.
std::string replaced_by(const Context& context, const registry::Place& place) {
  std::lock_guard lock(context.registry->mutex);
  return place.replaced_by;
}

// What a request's wait for its host came to.
enum class Came { paired, taken_over, nothing };

// Joins the place to its host's connection, under the registry lock: the viewer hears GoAhead in
// the same step, so a request that takes a paired place over never finds a viewer that has not.
// False when the viewer is gone.
bool pair_up(registry::Place& place) {
  place.ticket.reset();
  place.stage = registry::Stage::paired;
  return answer(place.connection, RelayStatus::GoAhead);
}

// Tells the host a viewer wants it (when `control` is given: the place's ticket is parked and the
// host not told yet), waits for the host's second connection, puts it in the place and pairs
// them, giving its descriptor. Sends the viewer's answer itself on every way.
Came bring_host(registry::Place& place, registry::HandOverReceiver& receiver,
                std::shared_ptr<registry::ControlHandle> control, const Ticket& ticket, const std::string& peer,
                const RoutingKey& key, const Context& context, int& host_fd) {
  const std::string name = short_key(key);
  if (control) {
    // Written outside the registry lock. Meanwhile the place may be taken over like one that
    // waits: the ticket, and the host's coming back with it, are the newcomer's then.
    const bool sent = send_wanted(*control, RelayMessage{Kind::Wanted, key, ticket}.encode(), context.timings);
    control.reset();
    bool own = true;
    {
      std::lock_guard lock(context.registry->mutex);
      own = place.replaced_by.empty();
      if (sent && own) place.stage = registry::Stage::waiting;
      if (!sent) {
        // Whoever waits for the ticket now, this request or the one that took its place, is
        // woken: the host will not come back with it.
        context.registry->registry.remove_pending(ticket);
        place.ticket.reset();
      }
    }
    if (!sent && own) {
      answer(place.connection, RelayStatus::NotHere);
      context.log->event(fmt::format("{}: {} did not answer its control channel", peer, name));
      return Came::nothing;
    }
  }

  // Ends with the host's connection, the time-out, or the sender dropped: by a failed Accept, the
  // sweep, or a request that took this place over (and the ticket with it).
  auto host = receiver.recv_until(Clock::now() + context.timings.dial_back);
  bool claimed = false;
  if (!host && host.error() == tavrik_base::RecvError::timeout) {
    std::lock_guard lock(context.registry->mutex);
    if (place.replaced_by.empty() && place.ticket) {
      claimed = !context.registry->registry.remove_pending(*place.ticket);
      place.ticket.reset();
    }
  }
  // Claimed just as the wait ran out: the Accept thread holds the sender and either sends the
  // connection or drops the sender without waiting for anything, so this wait is short. The
  // host has already heard GoAhead; pairing it beats closing a connection it counts on.
  if (claimed) host = receiver.recv();

  std::string by;
  bool answered = false;
  {
    std::lock_guard lock(context.registry->mutex);
    by = place.replaced_by;
    if (by.empty() && host) {
      place.host = std::move(*host);
      // Read now: a request that takes this place over may take the connection with it.
      host_fd = place.host.get();
      answered = pair_up(place);
    }
  }
  if (!by.empty()) {
    // A host connection that came all the same closes here; its host sees the end at once.
    answer(place.connection, RelayStatus::Busy);
    context.log->event(fmt::format("{}: wanted {}; its place went to {}", peer, name, by));
    return Came::taken_over;
  }
  if (!host) {
    answer(place.connection, RelayStatus::NotHere);
    context.log->event(fmt::format("{}: {} never dialled back", peer, name));
    return Came::nothing;
  }
  return answered ? Came::paired : Came::nothing;
}

void request(Fd viewer, const std::string& peer, const RoutingKey& key, const Context& context) {
  const std::string name = short_key(key);
  // The place owns the viewer's connection from here on, and later the host's: they stay open,
  // for a request that takes the place over to cut or take, until the place is given up.
  auto place = std::make_shared<registry::Place>(viewer_address(viewer.get()), std::move(viewer));
  const int viewer_fd = place->connection.get();
  auto [sender, receiver] = tavrik_base::unbounded_channel<Fd>();
  // Drawn before the lock, which waits for nothing; used only when the place needs a ticket of its own.
  Ticket ticket;
  const auto drawn = tavrik_crypto::random_bytes(ticket);
  std::shared_ptr<registry::ControlHandle> control;
  bool paired = false, unticketed = false;
  int host_fd = -1;
  {
    std::lock_guard lock(context.registry->mutex);
    registry::Registry& registry = context.registry->registry;
    registry::Machine* machine = registry.find(key);
    if (machine == nullptr) {
      answer(place->connection, RelayStatus::NotHere);
      context.log->event(fmt::format("{}: wanted {}, which is not here", peer, name));
      return;
    }
    auto taken = registry.take_place(key, place, sender, context.limits);
    if (!taken) {
      answer(place->connection, RelayStatus::Busy);
      context.log->event(fmt::format("{}: wanted {}, which is busy", peer, name));
      return;
    }
    if (taken->paired) {
      // Read now: a request that takes this place over in turn may take the connection with it.
      host_fd = place->host.get();
      if (!pair_up(*place)) {
        // The viewer is gone already; the host's connection closes with the place.
        registry.end_place(key, *place, false, context.limits);
        return;
      }
      paired = true;
    } else if (!taken->ticket) {
      if (!drawn) {
        registry.end_place(key, *place, false, context.limits);
        unticketed = true;
      } else {
        // Parked in the step that took the place, before the host hears of it: the host's second
        // connection always finds it, and a request that takes this place over while the host is
        // being told takes the ticket along.
        registry.park(ticket, key, std::move(sender));
        place->ticket = ticket;
        control = machine->control;
      }
    }
  }
  if (unticketed) {
    context.log->failure(fmt::format("no randomness for a ticket: {}", drawn.error().text()));
    answer(place->connection, RelayStatus::Rejected);
    return;
  }
  PlaceHeld held(context, key, place);
  if (!paired &&
      bring_host(*place, receiver, std::move(control), ticket, peer, key, context, host_fd) != Came::paired) {
    return;
  }

  context.log->event(fmt::format("{} <-> {} paired", peer, name));
  const auto start = Clock::now();
  // A viewer opens the session the moment it hears GoAhead. One that says nothing is only
  // holding a place and the host's attention, so its pair ends; the host's first bytes wait in
  // its connection meanwhile.
  const bool spoke = viewer_spoke_or_host_left(viewer_fd, host_fd, context.timings.viewer_first);
  std::string by;
  {
    std::lock_guard lock(context.registry->mutex);
    by = place->replaced_by;
    if (by.empty() && spoke) place->stage = registry::Stage::spoken;
  }
  if (!by.empty()) {
    context.log->event(fmt::format("{} <-> {} ended: its place went to {}", peer, name, by));
    return;
  }
  if (!spoke) {
    held.fruitless();
    context.log->event(fmt::format("{} <-> {} ended: the viewer sent nothing within {:g}s", peer, name,
                                   std::chrono::duration<double>(context.timings.viewer_first).count()));
    return;
  }
  const std::uint64_t carried = carry(viewer_fd, host_fd, context.log.get(), &place->carried);
  held.end();
  by = replaced_by(context, *place);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  context.log->event(fmt::format("{} <-> {} ended after {}s, {} KB carried{}", peer, name, std::llround(seconds),
                                 carried / 1024, by.empty() ? "" : "; its place went to " + by));
}

void accept_ticket(Fd connection, const std::string& peer, const Proceed& message, const Context& context) {
  std::optional<registry::HandOverSender> sender;
  {
    std::lock_guard lock(context.registry->mutex);
    sender = context.registry->registry.claim(message.ticket, message.key);
  }
  if (!sender) {
    answer(connection, RelayStatus::Rejected);
    context.log->event(fmt::format("{}: claimed a ticket that is not waiting for it", peer));
    return;
  }
  // Dropping the sender on the way out wakes the waiting request, which then ends as never dialled back.
  if (!answer(connection, RelayStatus::GoAhead)) return;
  // When the request has stopped waiting, the send fails and the connection is closed with it.
  sender->send(std::move(connection));
}

}  // namespace

void serve(Fd connection, const Context& context) {
  const std::string peer = SocketAddress::peer_text(connection.get());
  set_no_delay(connection.get());

  MessageBytes bytes;
  const auto deadline = Clock::now() + context.timings.first_message;
  if (read_exact(connection.get(), bytes, context.timings.first_wait, deadline) != ReadEnd::complete) return;

  FirstMessage first = check_first_message(bytes);
  if (auto* refusal = std::get_if<Refuse>(&first)) {
    refuse(std::move(connection), peer, *refusal, context);
    return;
  }
  const auto& message = std::get<Proceed>(first);
  switch (message.kind) {
    case Kind::Register:
      sign_in(std::move(connection), peer, message.key, context);
      break;
    case Kind::Request:
      request(std::move(connection), peer, message.key, context);
      break;
    case Kind::Accept:
      accept_ticket(std::move(connection), peer, message, context);
      break;
    case Kind::Wanted:
    case Kind::Ping:
      break;  // refused above
  }
}

std::uint64_t pump(int source, int destination, std::atomic<std::uint64_t>* progress) {
  // Left uninitialised: pages become resident only as data arrives, which keeps idle pairs small.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer);
  std::uint64_t count = 0;
  for (;;) {
    ssize_t n = ::recv(source, buffer.get(), kCopyBuffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!send_all(destination, {buffer.get(), static_cast<std::size_t>(n)})) break;
    count += static_cast<std::uint64_t>(n);
    if (progress) progress->fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  }
  ::shutdown(destination, SHUT_WR);
  ::shutdown(source, SHUT_RD);
  return count;
}

std::uint64_t pump(Fd source, Fd destination) { return pump(source.get(), destination.get()); }

std::uint64_t carry(int viewer, int host, const Log* log, Carried* carried) {
  // A pair whose two ends vanished without a word would otherwise hold its threads forever.
  set_keepalive(viewer);
  set_keepalive(host);
  // Each direction has a thread of its own on the same two descriptors, which stay open until
  // both have ended: a half-close ends one direction only.
  std::uint64_t towards_host = 0;
  std::latch copied(1);  // counted down once the copier is done with both descriptors
  auto copier = start_detached([&towards_host, &copied, viewer, host, carried] {
    towards_host = pump(viewer, host, carried ? &carried->from_viewer : nullptr);
    copied.count_down();
  });
  if (!copier) {
    ::shutdown(viewer, SHUT_RDWR);
    ::shutdown(host, SHUT_RDWR);
    if (log) log->failure(fmt::format("a relayed pair was closed: no thread to carry it: {}", copier.error().text()));
    return 0;
  }
  const std::uint64_t towards_viewer = pump(host, viewer, carried ? &carried->from_host : nullptr);
  copied.wait();
  return towards_viewer + towards_host;
}

std::uint64_t splice(Fd viewer, Fd host, const Log* log) { return carry(viewer.get(), host.get(), log); }

}  // namespace tavrik_relay
