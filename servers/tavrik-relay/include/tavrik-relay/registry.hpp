#pragma once
// The relay's only shared state, in memory: signed-in machines by routing key and pairings that
// wait for a host's second connection, by ticket. Every operation here expects the caller to hold
// `Shared::mutex`; none of them blocks.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tavrik-base/channel.hpp"
#include "tavrik-relay/socket.hpp"
#include "tavrik-relay/wire.hpp"

namespace tavrik_relay {

// A key's log form: its first 4 bytes as 8 lower-case hexadecimal digits.
std::string short_key(const RoutingKey& key);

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

// Requests for one machine that are being paired or spliced, in all and per viewer address.
struct Requests {
  std::size_t total = 0;
  std::map<std::string, std::size_t> by_viewer;
};

struct Pending {
  HandOverSender sender;
  Clock::time_point since;
  RoutingKey key;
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

  // A request for `key` from `viewer` (its address without the port) begins, unless the machine
  // already has `per_machine` requests under way or this viewer `per_viewer` of them: then false,
  // and nothing is counted. Requests are counted by key, whichever registration they reached, so
  // a machine that signs in again does not forget the sessions still running through here.
  bool begin_request(const RoutingKey& key, const std::string& viewer, std::size_t per_machine,
                     std::size_t per_viewer);
  // The end of a request that began.
  void end_request(const RoutingKey& key, const std::string& viewer);
  std::size_t requests_under_way(const RoutingKey& key) const;

  std::size_t machine_count() const { return machines_.size(); }
  std::size_t pending_count() const { return pending_.size(); }

 private:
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
