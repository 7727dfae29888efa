#pragma once
// Reaching the other machine: directly over TCP to the address typed, and through the relays in
// list order, both at once on detached threads of their own ("tavrik-dial-direct",
// "tavrik-dial-relay") that report on one channel. A direct connection is preferred: a relayed one
// that arrives first waits a little for it. An address remembered rather than typed may now be
// somebody else's: its connection is reported only once the secure handshake proved the machine,
// and a failed one is one attempt of the dial rather than the end of it.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavrik-base/alternatives.hpp"
#include "tavrik-base/channel.hpp"
#include "join.hpp"
#include "shared.hpp"
#include "tavrik-session/view/client.hpp"

namespace tavrik_session::view {

// What the dial threads report.
struct Arrived : tavrik_base::Alternatives<Arrived> {
  // The direct dial's connection (secured already for a remembered address), or its error's text.
  struct Direct {
    std::expected<Reached, std::string> outcome;
  };
  // The relay thread is about to ask this relay.
  struct TryingRelay {
    std::string relay;
  };
  struct Relayed {
    TransportBox transport;
  };
  // Every relay failed: "{relay}: {error}" for each, in list order.
  struct RelayFailures {
    std::vector<std::string> failures;
  };

  using Value = std::variant<Direct, TryingRelay, Relayed, RelayFailures>;
  static_assert(std::variant_size_v<Value> == 4);
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, Arrived> && std::is_constructible_v<Value, Kind &&>)
  Arrived(Kind&& kind) : value(std::forward<Kind>(kind)) {}
};

// For an address remembered rather than typed: the direct dial runs the secure handshake itself.
struct HandshakeFirst {
  HandshakeSettings settings;
  CancelWatch watch;
};

// The thread bodies; each sends its final report and ends.
void dial_direct(const tavrik_base::Sender<Arrived>& arrivals, const std::string& address, Duration timeout,
                 const DirectDialer& dialer, const std::optional<HandshakeFirst>& handshake);
// `answer_wait` bounds the wait for each relay's answer when `dialer` is the real one.
void dial_relays(const tavrik_base::Sender<Arrived>& arrivals, const std::vector<std::string>& relays,
                 Duration timeout, Duration answer_wait, std::uint64_t target, const RelayDialer& dialer);

// Starts one detached dial thread; gives the system's reason when it refuses.
std::optional<std::string> start_dial(const char* name, std::function<void()> body);

// Starts the dial threads the options call for and takes the connection to use, telling the owner
// of each relay asked. The cancel flag is looked at between waits of one turn.
std::expected<Reached, Failure> reach(const ViewOptions& options, const Outbox& outbox,
                                      const std::shared_ptr<const std::atomic<bool>>& cancelled);

// Whether the options name anything to dial.
bool something_to_dial(const ViewOptions& options);

}  // namespace tavrik_session::view
