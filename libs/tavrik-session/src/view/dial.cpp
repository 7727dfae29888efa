// The two dial threads and how they are started.

#include "dial.hpp"

#include <fmt/format.h>

#include "tavrik-base/text.hpp"
#include "tavrik-base/thread.hpp"
#include "tavrik-net/relay_client.hpp"
#include "tavrik-net/tcp.hpp"

namespace tavrik_session::view {

void dial_direct(const tavrik_base::Sender<Arrived>& arrivals, const std::string& address, Duration timeout,
                 const DirectDialer& dialer, const std::optional<HandshakeFirst>& handshake) {
  // A dialer given by the caller takes the place of the plain TCP connect, with the same timeout.
  auto connected = dialer ? dialer(address, timeout) : tavrik_net::tcp::connect(address, timeout);
  if (!connected) {
    arrivals.send(Arrived::Direct{std::unexpected(connected.error().text())});
    return;
  }
  // When nobody takes it any more, the connection closes with the dropped arrival.
  if (!handshake) {
    arrivals.send(Arrived::Direct{std::move(*connected)});
    return;
  }
  // The peer's text is taken before the connection moves into the handshake, so that the timeout
  // message can still name where it was reached.
  const std::string peer = (*connected)->peer();
  auto secured = secure_handshake(std::move(*connected), handshake->settings, handshake->watch);
  if (secured) {
    arrivals.send(Arrived::Direct{std::move(*secured)});
  } else if (secured.error().timed_out_kind()) {
    // A relay, or a machine that is not Tavrik any more, takes the connection and says nothing.
    arrivals.send(Arrived::Direct{std::unexpected(
        fmt::format("{}, where it was last reached, accepted the connection but never completed the secure "
                    "handshake within {}",
                    peer, seconds_text(handshake->settings.secure.handshake_timeout)))});
  } else {
    // Any other handshake failure is reported with its own text, so each direct dial sends exactly
    // one Direct report.
    arrivals.send(Arrived::Direct{std::unexpected(handshake_error_text(secured.error()))});
  }
}

void dial_relays(const tavrik_base::Sender<Arrived>& arrivals, const std::vector<std::string>& relays,
                 Duration timeout, Duration answer_wait, std::uint64_t target, const RelayDialer& dialer) {
  // The routing key comes from the target once and is the same for every relay asked.
  const auto key = tavrik_net::relay::routing_key(target);
  std::vector<std::string> failures;
  for (const auto& relay : relays) {
    // A false send means the receiving side has gone; later relays are then not asked.
    if (!arrivals.send(Arrived::TryingRelay{relay})) return;  // nobody is waiting any more
    auto joined = dialer ? dialer(relay, key, timeout) : tavrik_net::relay::request(relay, key, timeout, answer_wait);
    // The first relay that joins wins, and the relays after it in the list are never tried.
    if (joined) {
      arrivals.send(Arrived::Relayed{std::move(*joined)});
      return;
    }
    failures.push_back(fmt::format("{}: {}", relay, joined.error().text()));
  }
  // Reached only when every relay failed; with an empty list the failures are empty.
  arrivals.send(Arrived::RelayFailures{std::move(failures)});
}

bool something_to_dial(const ViewOptions& options) {
  const bool address = !tavrik_base::trim(options.address).empty();
  // With a target, relays alone are enough; without one, only a non-blank address counts, so an
  // address of "  " with relays but no target gives false.
  return options.target ? address || !options.relays.empty() : address;
}

std::optional<std::string> start_dial(const char* name, std::function<void()> body) {
  auto thread = tavrik_base::spawn_named(name, std::move(body));
  if (!thread) return thread.error().text();
  // Detached: the body reports only through its channel and is never joined.
  thread->detach();
  return std::nullopt;
}

}  // namespace tavrik_session::view
