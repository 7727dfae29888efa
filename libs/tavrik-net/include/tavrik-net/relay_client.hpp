#pragma once
// Both clients of a relay. A viewer asks a relay for a machine by its routing key and, once the
// relay joined it to the machine, runs the secure handshake over that connection as initiator.
// A host signs in and keeps the connection open as its control channel; when the relay says a
// viewer wants it, the host dials a second connection and claims the viewer with the ticket.
// Every joined connection is a TCP transport on route 9, "relayed through a server, end to end
// encrypted". The host's registration thread (retries, events, stop flag) is built on these steps.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-net/relay.hpp"
#include "tavrik-net/tcp.hpp"
#include "tavrik-net/transport.hpp"

namespace tavrik_net::relay {

using transport::Duration;
using Clock = std::chrono::steady_clock;

inline constexpr Duration default_timeout = std::chrono::seconds(10);
// How long a viewer waits for the relay's answer to its Request: the relay may take 10 s to hand
// the host its Wanted message and then waits 20 s for the host to dial back, answering "not
// here" when it does not; a few seconds more cover the network.
inline constexpr Duration default_answer_wait = std::chrono::seconds(35);

// What a host hears when another connection signed in to the relay with its routing key: the
// relay lets the older registration go, sends it a Register for its own key and closes it, so
// that its host knows and signs in again.
inline constexpr std::string_view taken_over_text =
    "another connection signed in to this relay with this machine's twelve digits and took over its registration";

// What a client says of a server at a relay's address that does not answer as a relay does.
inline constexpr std::string_view not_a_relay_closed_text =
    "the server at this address closed the connection without answering as a Tavrik relay does";
inline constexpr std::string_view not_a_relay_text =
    "the server at this address answered with something other than the relay protocol, so it is not a Tavrik relay";

// Resolves `address` ("host:port", as the settings give it) and connects to the first address
// that answers within `timeout` each; Nagle is off on the result (a failure to switch it off is
// ignored). Fails with `NetError::Unreachable` naming `address`: "the relay's address could not
// be looked up: {error}", "the relay's address resolved to nothing" or "the relay did not
// answer: {the last connect error}".
std::expected<tcp::Socket, NetError> dial(std::string_view address, Duration timeout);

// The viewer's attempt through one relay: dial and send a Request for `key`, each within
// `timeout`, then wait up to `answer_wait` for the answer: as long as the relay itself may take
// to reach the host. On GoAhead the connection is the session's transport (route 9); the relay
// may already have put the host's first bytes behind the answer, and they stay there.
std::expected<std::unique_ptr<transport::Transport>, NetError> request(std::string_view relay_address,
                                                                      const RoutingKey& key,
                                                                      Duration timeout = default_timeout,
                                                                      Duration answer_wait = default_answer_wait);

// `request` through each relay in list order until one joins. When none does, one line per relay
// in list order: "{relay address}: {error text}".
std::expected<std::unique_ptr<transport::Transport>, std::vector<std::string>> request_any(
    std::span<const std::string> relay_addresses, const RoutingKey& key, Duration timeout = default_timeout,
    Duration answer_wait = default_answer_wait);

// Whether a host's control channel ended because its registration was taken over.
bool taken_over(const NetError& error);

// The host's time limits; tests shorten them.
struct HostTimings {
  Duration timeout = default_timeout;         // each dial, each write, and each wait for an answer
  Duration ping_interval = std::chrono::seconds(25);  // since signing in or the last Ping
  Duration poll = std::chrono::milliseconds(250);     // one wait on the control channel
};

// A host's signed-in control channel to one relay. Dropping it closes the channel, which signs
// the host out.
class HostControl {
 public:
  // Dials the relay, sends Register for `key` and reads the answer. GoAhead signs in; any other
  // answer is `NetError::Unreachable` (relay address, the status's text).
  static std::expected<HostControl, NetError> sign_in(std::string relay_address, const RoutingKey& key,
                                                      HostTimings timings = {});

  HostControl(HostControl&&) noexcept = default;
  HostControl& operator=(HostControl&&) noexcept = default;

  // One turn of the control loop: `poll`, then `dial_back` for a Wanted ticket, then
  // `ping_if_due`. Gives the claimed viewer's transport when there was one. Any failure ends
  // this sign-in; the caller drops the control channel and signs in again.
  std::expected<std::optional<std::unique_ptr<transport::Transport>>, NetError> turn();

  // Waits up to the poll interval for one message from the relay. A message that arrives in
  // pieces is kept until all 54 bytes are in, across as many calls as it takes. Gives a Wanted
  // message's ticket; a Ping is ignored; a Register for this machine's own key ends the sign-in
  // as taken over (`taken_over_text`); anything else ends it as unexpected.
  std::expected<std::optional<Ticket>, NetError> poll();

  // Claims the viewer behind a Wanted ticket on a second connection: dial, Accept, answer. On
  // GoAhead that connection is the session's transport (route 9). The control channel is not
  // read meanwhile. Refusals are `NetError::LinkClosed` with the status's text.
  std::expected<std::unique_ptr<transport::Transport>, NetError> dial_back(const Ticket& ticket);

  // Sends a Ping when `ping_interval` or more has passed since signing in or the last Ping.
  // Claiming a viewer does not count as a ping. Like every write to the relay, it gives up after
  // `timeout`: a relay that stopped reading must not hold the registration thread.
  std::expected<void, NetError> ping_if_due(Clock::time_point now = Clock::now());

  const std::string& relay_address() const { return address_; }
  Clock::time_point last_ping() const { return last_ping_; }

 private:
  HostControl(tcp::Socket socket, std::string address, const RoutingKey& key, HostTimings timings);

  tcp::Socket socket_;
  std::string address_;
  RoutingKey key_;
  HostTimings timings_;
  Clock::time_point last_ping_;              // signing in counts as the first
  std::optional<Duration> read_timeout_;     // the receive time-out last set on the socket
  MessageBytes partial_{};                   // the start of a message still arriving
  std::size_t partial_length_ = 0;
};

}  // namespace tavrik_net::relay
