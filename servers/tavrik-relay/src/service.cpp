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

// Ends the count of a request that began, on every way out of it.
class RequestUnderWay {
 public:
  RequestUnderWay(const Context& context, const RoutingKey& key, std::string viewer)
      : context_(context), key_(key), viewer_(std::move(viewer)) {}
  RequestUnderWay(const RequestUnderWay&) = delete;
  RequestUnderWay& operator=(const RequestUnderWay&) = delete;
  ~RequestUnderWay() { end(); }
  void end() {
    if (done_) return;
    done_ = true;
    std::lock_guard lock(context_.registry->mutex);
    context_.registry->registry.end_request(key_, viewer_);
  }

 private:
  const Context& context_;
  RoutingKey key_;
  std::string viewer_;
  bool done_ = false;
};

// Where a request came from, as the limit per viewer counts it: an IPv6 subscriber by its /64,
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

void request(Fd viewer, const std::string& peer, const RoutingKey& key, const Context& context) {
  const std::string name = short_key(key);
  std::string from = viewer_address(viewer.get());
  std::shared_ptr<registry::ControlHandle> control;
  {
    std::lock_guard lock(context.registry->mutex);
    registry::Registry& registry = context.registry->registry;
    registry::Machine* machine = registry.find(key);
    if (machine == nullptr) {
      answer(viewer, RelayStatus::NotHere);
      context.log->event(fmt::format("{}: wanted {}, which is not here", peer, name));
      return;
    }
    if (!registry.begin_request(key, from, context.limits.per_machine, context.limits.per_viewer)) {
      answer(viewer, RelayStatus::Busy);
      context.log->event(fmt::format("{}: wanted {}, which is busy", peer, name));
      return;
    }
    control = machine->control;
  }
  RequestUnderWay under_way(context, key, std::move(from));

  Ticket ticket;
  if (auto drawn = tavrik_crypto::random_bytes(ticket); !drawn) {
    context.log->failure(fmt::format("no randomness for a ticket: {}", drawn.error().text()));
    answer(viewer, RelayStatus::Rejected);
    return;
  }

  auto [sender, receiver] = tavrik_base::unbounded_channel<Fd>();
  {
    // Parked before the host hears of it, so that the host's second connection always finds it.
    std::lock_guard lock(context.registry->mutex);
    context.registry->registry.park(ticket, key, std::move(sender));
  }
  const bool sent = send_wanted(*control, RelayMessage{Kind::Wanted, key, ticket}.encode(), context.timings);
  control.reset();
  if (!sent) {
    {
      std::lock_guard lock(context.registry->mutex);
      context.registry->registry.remove_pending(ticket);
    }
    answer(viewer, RelayStatus::NotHere);
    context.log->event(fmt::format("{}: {} did not answer its control channel", peer, name));
    return;
  }

  auto host = receiver.recv_until(Clock::now() + context.timings.dial_back);
  if (!host && host.error() == tavrik_base::RecvError::timeout) {
    bool still_parked;
    {
      std::lock_guard lock(context.registry->mutex);
      still_parked = context.registry->registry.remove_pending(ticket);
    }
    // Claimed just as the wait ran out: the Accept thread holds the sender and either sends the
    // connection or drops the sender without waiting for anything, so this wait is short. The
    // host has already heard GoAhead; pairing it beats closing a connection it counts on.
    if (!still_parked) host = receiver.recv();
  }
  if (!host) {
    answer(viewer, RelayStatus::NotHere);
    context.log->event(fmt::format("{}: {} never dialled back", peer, name));
    return;
  }

  if (!answer(viewer, RelayStatus::GoAhead)) return;
  context.log->event(fmt::format("{} <-> {} paired", peer, name));
  const auto start = Clock::now();
  // A viewer opens the session the moment it hears GoAhead. One that says nothing is only
  // holding a place and the host's attention, so its pair ends; the host's first bytes wait in
  // its connection meanwhile.
  if (!viewer_spoke_or_host_left(viewer.get(), host->get(), context.timings.viewer_first)) {
    context.log->event(fmt::format("{} <-> {} ended: the viewer sent nothing within {:g}s", peer, name,
                                   std::chrono::duration<double>(context.timings.viewer_first).count()));
    return;
  }
  const std::uint64_t carried = splice(std::move(viewer), std::move(*host), context.log.get());
  under_way.end();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  context.log->event(fmt::format("{} <-> {} ended after {}s, {} KB carried", peer, name, std::llround(seconds),
                                 carried / 1024));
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

std::uint64_t pump(Fd source, Fd destination) {
  // Left uninitialised: pages become resident only as data arrives, which keeps idle pairs small.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBuffer);
  std::uint64_t count = 0;
  for (;;) {
    ssize_t n = ::recv(source.get(), buffer.get(), kCopyBuffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!send_all(destination.get(), {buffer.get(), static_cast<std::size_t>(n)})) break;
    count += static_cast<std::uint64_t>(n);
  }
  ::shutdown(destination.get(), SHUT_WR);
  ::shutdown(source.get(), SHUT_RD);
  return count;
}

std::uint64_t splice(Fd viewer, Fd host, const Log* log) {
  // A pair whose two ends vanished without a word would otherwise hold its threads forever.
  set_keepalive(viewer.get());
  set_keepalive(host.get());
  auto viewer_copy = duplicate(viewer.get());
  auto host_copy = duplicate(host.get());
  if (!viewer_copy || !host_copy) return 0;

  std::uint64_t towards_host = 0;
  std::latch copied(1);  // counted down once the copier has closed both of its ends
  auto copier = start_detached(
      [&towards_host, &copied, source = std::move(*viewer_copy), destination = std::move(host)]() mutable {
        towards_host = pump(std::move(source), std::move(destination));
        copied.count_down();
      });
  if (!copier) {
    // The body, with the viewer's duplicate and the host's connection, is already closed.
    if (log) log->failure(fmt::format("a relayed pair was closed: no thread to carry it: {}", copier.error().text()));
    return 0;
  }
  const std::uint64_t towards_viewer = pump(std::move(*host_copy), std::move(viewer));
  copied.wait();
  return towards_viewer + towards_host;
}

}  // namespace tavrik_relay
