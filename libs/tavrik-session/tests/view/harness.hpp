#pragma once
// The viewer side of the tests: options for a viewer on this machine, and reading its events.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_viewer.hpp"
#include "support/test_host.hpp"
#include "tavrik-session/view/client.hpp"

namespace tavrik_session::testing {

using view::ViewerClient;
using view::ViewEvent;
using view::ViewOptions;

// A viewer with the test identity 0x51 dialling `address`; every wait is the real one.
ViewOptions viewer_options(std::string address);

// Reads one client's events and keeps those a test skipped on its way.
class Watcher {
 public:
  explicit Watcher(ViewerClient& client) : client_(client) {}

  std::optional<ViewEvent> next_event(Duration timeout = 10s);

  // The next event of this kind; what came before it is added to `skipped`.
  template <class Kind>
  std::optional<Kind> next(Duration timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto event = next_event(deadline - std::chrono::steady_clock::now())) {
      if (auto* kind = event->template as<Kind>()) return std::move(*kind);
      skipped.push_back(std::move(*event));
    }
    return std::nullopt;
  }

  // The variant numbers of the events up to and including the first of this kind.
  template <class Kind>
  std::vector<std::size_t> kinds_until(Duration timeout = 10s) {
    std::vector<std::size_t> kinds;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto event = next_event(deadline - std::chrono::steady_clock::now())) {
      kinds.push_back(event->value.index());
      if (event->template is<Kind>()) break;
    }
    return kinds;
  }

  // Whether the event channel reports closed within `timeout` (events still queued are dropped).
  bool closes(Duration timeout = 10s);

  std::vector<ViewEvent> skipped;

 private:
  ViewerClient& client_;
};

template <class Kind>
constexpr std::size_t kind_of() {
  return ViewEvent::Value(Kind{}).index();
}

}  // namespace tavrik_session::testing
