#pragma once
// One accepted connection from its first message to its end: a host signing in, a viewer asking
// for a host, or a host's second connection claiming a ticket; and the copying of a joined pair.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tavrik-relay/log.hpp"
#include "tavrik-relay/registry.hpp"
#include "tavrik-relay/socket.hpp"

namespace tavrik_relay {

using std::chrono::milliseconds;

// Every time limit of the relay. The program uses the defaults; tests shorten them.
struct Timings {
  milliseconds first_wait{10'000};      // each wait for data of a first message
  milliseconds first_message{10'000};   // the whole first message, so a trickle cannot hold a thread
  milliseconds dial_back{20'000};       // from the Wanted message to the host's second connection
  milliseconds viewer_first{5'000};     // from pairing to the viewer's first bytes (a viewer speaks at once)
  milliseconds control_idle{120'000};   // a control channel that sends nothing this long is dropped
  milliseconds wanted_send{10'000};     // writing one Wanted message to a host
  milliseconds sweep_every{30'000};     // housekeeping period
  milliseconds pairing_max_age{60'000}; // pairings this old are swept
  milliseconds accept_backoff{100};     // pause after an accept failed for lack of resources
  milliseconds overload_line_every{5'000};  // at most one such accept line per this interval
};

// What every connection thread shares: the registry, the outputs and the limits.
struct Context {
  std::shared_ptr<registry::Shared> registry;
  std::shared_ptr<const Log> log;
  Timings timings;
  Limits limits{};
};

// Handles one accepted connection to its end; owns `connection` (and closes it unless it is
// handed to a waiting request).
void serve(Fd connection, const Context& context);

// Copies both ways until both directions have ended and gives the bytes carried in both
// directions together. The connections stay the caller's, open, until it closes them; so a
// request that takes a pair's place over can cut it (shutting both down) at any moment. With no
// thread for the second direction both are shut down at once, one line goes to `log`, and the
// count is 0. `carried`, when given, counts each way as it goes.
std::uint64_t carry(int viewer, int host, const Log* log = nullptr, Carried* carried = nullptr);
// `carry`, then both connections closed.
std::uint64_t splice(Fd viewer, Fd host, const Log* log = nullptr);

// Copies one direction until its source ends or a write fails, then half-closes (destination for
// writing, source for reading) and gives the count, which it adds to `progress` (when given) as
// it goes. The descriptors stay open.
std::uint64_t pump(int source, int destination, std::atomic<std::uint64_t>* progress = nullptr);
// `pump`, then both descriptors closed.
std::uint64_t pump(Fd source, Fd destination);

}  // namespace tavrik_relay
