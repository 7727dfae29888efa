/*
 * Helpers for the viewer side of the tests: options for a viewer dialling a given address, and a
 * Watcher that waits on one client's event channel.
 */
#include "harness.hpp"

namespace tavrik_session::testing {

ViewOptions viewer_options(std::string address) {
  ViewOptions options;
  options.address = std::move(address);
  options.identity = test_identity(0x51);
  return options;
}

std::optional<ViewEvent> Watcher::next_event(Duration timeout) {
  // The template helpers pass the remaining time until a deadline, which goes negative once it is
  // past; clamping it to zero makes that a poll that returns at once.
  if (timeout < Duration::zero()) timeout = Duration::zero();
  auto event = client_.events().recv_for(timeout);
  if (!event) return std::nullopt;
  return std::move(*event);
}

bool Watcher::closes(Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto event = client_.events().recv_until(deadline);
    // Keeps reading and discarding events. Only a disconnect counts as closed; a timeout gives
    // false.
    if (!event) return event.error() == tavrik_base::RecvError::disconnected;
  }
}

}  // namespace tavrik_session::testing
