#pragma once
// The relay's only shared state, in memory: signed-in machines by routing key, pairings that
// wait for a host's second connection by ticket, and the places that requests for each machine
// hold. Every operation here expects the caller to hold `Shared::mutex`; none of them blocks.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavrik-base/channel.hpp"
#include "tavrik-relay/socket.hpp"
#include "tavrik-relay/wire.hpp"

namespace tavrik_relay {

// A key's log form: its first 4 bytes as 8 lower-case hexadecimal digits.
std::string short_key(const RoutingKey& key);

// How many requests for one machine may be paired or spliced at once. More than one, so that a
// client that asks and then says nothing cannot keep everybody else out: the host's own rule of
// one session at a time decides among them. Bounded in all, and per viewer address so that one
// client cannot take every place.
struct Limits {
  std::size_t per_machine = 8;
  std::size_t per_viewer = 2;
  // When the places are taken, an address weighs what it holds plus its requests that came to
  // nothing (refused, taken over once paired, or ended without a word from their viewer), each
  // of those counting half as much after this long, and half that after as long again.
  std::chrono::milliseconds fruitless_half_life{60'000};
  // Addresses remembered per machine; beyond that the lightest one that holds nothing is dropped.
  std::size_t remembered = 1024;
  // A session whose host has sent it this much, and `settled_share` times what its viewer sent,
  // is one the host let in (see `registry::settled`). It keeps its place whatever its address
  // weighs.
  std::uint64_t settled_from_host = 64 * 1024;
  std::uint64_t settled_share = 4;
};

// What a relayed pair has carried so far, each way, counted by the copying as it goes.
struct Carried {
  std::atomic<std::uint64_t> from_viewer{0};
  std::atomic<std::uint64_t> from_host{0};
};

namespace registry {

// A host's control connection as the requests see it: a duplicate of the socket that the host's
// own thread reads, and the lock that keeps each Wanted message whole. Its identity, not the key,
// tells whether a registry entry still belongs to a given control connection.
struct ControlHandle {
  explicit ControlHandle(Fd control) : fd(std::move(control)) {}
  std::mutex write_lock;
  Fd fd;
};

// Carries the host's second connection from the Accept thread to the waiting request. Sending
// never blocks; a send after the receiver has gone closes the connection; dropping the sender
// without sending wakes the receiver at once.
using HandOverSender = tavrik_base::Sender<Fd>;
using HandOverReceiver = tavrik_base::Receiver<Fd>;

struct Machine {
  std::shared_ptr<ControlHandle> control;
};

// How far a request has come. Only a viewer that has sent something may be carrying a session.
enum class Stage {
  asking,   // its ticket is parked and its Wanted message is being written
  waiting,  // for the host's second connection
  paired,   // told to go ahead; its viewer has sent nothing yet
  spoken,   // spliced, after its viewer's first bytes
};

// One request's place among a machine's, from its Request to the end of its pair. Its thread and
// the registry share it; everything but the first three fields and `carried` is read and written
// under the registry lock. The connections are the request's own: the place holds them so that a
// request that takes this place over can cut them while they are surely still open.
struct Place {
  Place(std::string viewer_address, Fd viewer_connection, Clock::time_point at = Clock::now())
      : viewer(std::move(viewer_address)), since(at), connection(std::move(viewer_connection)) {}

  const std::string viewer;  // the address it came from, as the limits count it
  const Clock::time_point since;
  Fd connection;             // the viewer's
  Fd host;                   // the host's second connection, once it came
  Stage stage = Stage::asking;
  std::optional<Ticket> ticket;  // parked for this place while it waits
  std::string replaced_by;       // not empty: the address of the request that took this place
  Carried carried;
};

// Whether a spliced pair carries a session its host let in. Before a sign-in a host only answers
// what it is sent (its part of the secure handshake, refusals, the answers to pings), never much
// more than it was sent, and a few keepalives besides: however a stranger's pair speaks, its host
// never sends it many times as much, nor a great deal. A session's pictures do both within
// seconds of its start. A session that sends more than it is sent (a large upload) is not told
// apart this way, and can be taken over as any other pair.
bool settled(const Place& place, const Limits& limits);

struct Pending {
  HandOverSender sender;
  Clock::time_point since;
  RoutingKey key;
};

// What a request that was given a place has to do.
struct Taken {
  // The ticket of the place it took over, whose Wanted message went to the host already: the
  // request waits on it instead of drawing one of its own.
  std::optional<Ticket> ticket;
  // The place it took over was paired and had carried nothing yet: the host's connection, which
  // neither end has heard a byte on from the other, is the request's own now (in its place,
  // which is paired), and the host sees nothing of the change.
  bool paired = false;
  std::string replaced;  // the address whose place it took; empty for a free place
};

class Registry {
 public:
  // Stores a fresh entry for `key` around `control`; gives the handle of the entry it replaced.
  std::shared_ptr<ControlHandle> register_machine(const RoutingKey& key, Fd control);
  // Removes the entry only when it still holds that very handle.
  bool forget(const RoutingKey& key, const std::shared_ptr<ControlHandle>& control);
  Machine* find(const RoutingKey& key);

  // An entry already parked under the same ticket is replaced and its sender dropped.
  void park(const Ticket& ticket, const RoutingKey& key, HandOverSender sender, Clock::time_point since = Clock::now());
  // The sender, when the ticket waits for exactly this key; otherwise nothing changes.
  std::optional<HandOverSender> claim(const Ticket& ticket, const RoutingKey& key);
  // True when the ticket was still parked (its sender is dropped).
  bool remove_pending(const Ticket& ticket);
  // Drops every pairing parked `max_age` or longer before `now`; gives how many.
  std::size_t sweep(Clock::time_point now, Clock::duration max_age);
  // Forgets the addresses that hold no place and whose fruitless requests have as good as faded.
  void forget_faded(Clock::time_point now, const Limits& limits);

  // A request for `key` takes a place: a free one while the machine has fewer than
  // `per_machine`, else the place of a request from the address that weighs the most, when the
  // requester's own address weighs less (see `Limits`). Of that address a place whose viewer has
  // sent nothing goes first, the oldest first; a spliced pair only when it has no other, the
  // youngest first; a settled session never. The request taken over is marked and woken, and
  // what its host was given passes to the newcomer: a parked ticket, also while its Wanted
  // message is still being written (along with `sender`, the newcomer's, moved from only then),
  // or a paired connection that has carried nothing yet; a spliced pair is cut at both ends.
  // Nothing, and the refusal counted against the requester, when its address holds
  // `per_viewer` places already or no place can be taken.
  std::optional<Taken> take_place(const RoutingKey& key, const std::shared_ptr<Place>& place, HandOverSender& sender,
                                  const Limits& limits, Clock::time_point now = Clock::now());
  // The end of a place that was taken (nothing when another request took it over meanwhile).
  // `fruitless`: its viewer never sent anything, which its address is remembered for.
  void end_place(const RoutingKey& key, const Place& place, bool fruitless, const Limits& limits,
                 Clock::time_point now = Clock::now());
  std::size_t requests_under_way(const RoutingKey& key) const;
  // What an address weighs for `key` now; 0 when it is not remembered.
  double weight(const RoutingKey& key, const std::string& viewer, const Limits& limits,
                Clock::time_point now = Clock::now()) const;

  std::size_t machine_count() const { return machines_.size(); }
  std::size_t pending_count() const { return pending_.size(); }

 private:
  // One viewer address as a machine's places see it.
  struct Viewer {
    std::size_t places = 0;
    double fruitless = 0;  // requests that came to nothing, faded to `at`
    Clock::time_point at{};
    double faded(Clock::time_point now, const Limits& limits) const;
    double weight(Clock::time_point now, const Limits& limits) const {
      return static_cast<double>(places) + faded(now, limits);
    }
  };
  struct Requests {
    std::vector<std::shared_ptr<Place>> places;  // in the order they were taken
    std::map<std::string, Viewer> viewers;
  };

  Viewer& viewer_of(Requests& requests, const std::string& viewer, const Limits& limits, Clock::time_point now);
  static void remember_fruitless(Viewer& viewer, const Limits& limits, Clock::time_point now);
  // Takes `victim`'s place away from it and wakes it; passes on what the newcomer's place can use.
  void take_over(Place& victim, Place& newcomer, HandOverSender& sender, Taken& taken);

  // Ordered maps: keys come from the network, so no hash an attacker could aim at.
  std::map<RoutingKey, Machine> machines_;
  std::map<Ticket, Pending> pending_;
  std::map<RoutingKey, Requests> requests_;
};

// The registry as every thread shares it: one lock around all of it.
struct Shared {
  std::mutex mutex;
  Registry registry;
};

}  // namespace registry
}  // namespace tavrik_relay
