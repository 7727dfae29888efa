// The two dial threads and how they are started.

#include "dial.hpp"

#include <fmt/format.h>

#include "tavrik-base/text.hpp"
#include "tavrik-base/thread.hpp"
#include "tavrik-net/relay_client.hpp"
#include "tavrik-net/tcp.hpp"

namespace tavrik_session::view {

void dial_direct(const tavrik_base::Sender<Arrived>& arrivals, const std::string& address, Duration timeout,
                 const DirectDialer& dialer) {
  auto connected = dialer ? dialer(address, timeout) : tavrik_net::tcp::connect(address, timeout);
  if (connected) {
    // When nobody takes it any more, the connection closes with the dropped arrival.
    arrivals.send(Arrived::Direct{std::move(*connected)});
  } else {
    arrivals.send(Arrived::Direct{std::unexpected(connected.error().text())});
  }
}

void dial_relays(const tavrik_base::Sender<Arrived>& arrivals, const std::vector<std::string>& relays,
                 Duration timeout, Duration answer_wait, std::uint64_t target, const RelayDialer& dialer) {
  const auto key = tavrik_net::relay::routing_key(target);
  std::vector<std::string> failures;
  for (const auto& relay : relays) {
    if (!arrivals.send(Arrived::TryingRelay{relay})) return;  // nobody is waiting any more
    auto joined = dialer ? dialer(relay, key, timeout) : tavrik_net::relay::request(relay, key, timeout, answer_wait);
    if (joined) {
      arrivals.send(Arrived::Relayed{std::move(*joined)});
      return;
    }
    failures.push_back(fmt::format("{}: {}", relay, joined.error().text()));
  }
  arrivals.send(Arrived::RelayFailures{std::move(failures)});
}

bool something_to_dial(const ViewOptions& options) {
  const bool address = !tavrik_base::trim(options.address).empty();
  return options.target ? address || !options.relays.empty() : address;
}

std::optional<std::string> start_dial(const char* name, std::function<void()> body) {
  auto thread = tavrik_base::spawn_named(name, std::move(body));
  if (!thread) return thread.error().text();
  thread->detach();
  return std::nullopt;
}

}  // namespace tavrik_session::view
