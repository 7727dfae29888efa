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
  bool busy = false;
};

struct Pending {
  HandOverSender sender;
  Clock::time_point since;
  RoutingKey key;
};

class Registry {
 public:
  // Stores a fresh, idle entry for `key` around `control`; true when it replaced another.
  bool register_machine(const RoutingKey& key, Fd control);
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

  // The end of a request: clears `busy` of whatever is registered under the key now.
  void clear_busy(const RoutingKey& key);

  std::size_t machine_count() const { return machines_.size(); }
  std::size_t pending_count() const { return pending_.size(); }

 private:
  // Ordered maps: keys come from the network, so no hash an attacker could aim at.
  std::map<RoutingKey, Machine> machines_;
  std::map<Ticket, Pending> pending_;
};

// The registry as every thread shares it: one lock around all of it.
struct Shared {
  std::mutex mutex;
  Registry registry;
};

}  // namespace registry
}  // namespace tavrik_relay
