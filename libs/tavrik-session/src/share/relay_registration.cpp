#include "relay_registration.hpp"

#include <optional>
#include <thread>

namespace tavrik_session::share {
namespace {

namespace relay = tavrik_net::relay;

// How a signed-in stretch ended: with a failure to report, or (nothing) because the thread is done.
using StretchEnd = std::optional<tavrik_net::NetError>;

class Registration {
 public:
  explicit Registration(RelayRegistration& r) : r_(r) {}

  void run() {
    while (!r_.stop->load()) {
      auto control = relay::HostControl::sign_in(r_.relay, r_.key, r_.timings);
      if (!control) {
        // Only until something has been reported: a relay that stays down is announced once, not
        // every few seconds, and one that went away was reported as gone when it did.
        if (!reported_) report_failure(control.error());
        if (wait_to_retry(*r_.stop, r_.retry_step)) return;
        continue;
      }
      (void)r_.events.send(ShareEvent::RelaySignedIn{r_.relay});
      const auto signed_in_at = std::chrono::steady_clock::now();
      // The channel is closed before the pause: while it stayed open the relay would still count
      // this machine as signed in, and a viewer asking meanwhile would wait for a dial-back that
      // never comes instead of hearing at once that the machine is not there.
      auto failure = keep_signed_in(std::move(*control));
      if (!failure) return;
      report_failure(*failure);
      if (again_at_once(*failure, signed_in_at)) continue;
      if (wait_to_retry(*r_.stop, r_.retry_step)) return;
    }
  }

 private:
  // Takes the control channel over; it is closed by the time this returns.
  StretchEnd keep_signed_in(relay::HostControl control) {
    // One control channel for the whole stretch: a message cut across polls keeps its first bytes
    // in it until the rest arrives.
    while (!r_.stop->load()) {
      auto turned = control.turn();
      if (!turned) return std::move(turned.error());
      // The server has ended: the viewer's connection closes with the transport, and nobody is
      // left to tell.
      if (*turned && !r_.transports.send(std::move(**turned))) return std::nullopt;
    }
    return std::nullopt;
  }

  // A registration taken over by another connection is taken back at once, so that the machine is
  // reachable again before a viewer notices. Not when the stretch it ended was short: then
  // another live connection keeps signing in with this machine's digits (a second copy of this
  // host, or somebody who means to keep it), and signing in at once would only trade places as
  // fast as the network allows. The usual pause then applies.
  bool again_at_once(const tavrik_net::NetError& failure, std::chrono::steady_clock::time_point signed_in_at) const {
    return relay::taken_over(failure) && std::chrono::steady_clock::now() - signed_in_at >= 20 * r_.retry_step;
  }

  void report_failure(const tavrik_net::NetError& error) {
    (void)r_.events.send(ShareEvent::RelayFailed{r_.relay, error.text()});
    reported_ = true;
  }

  RelayRegistration& r_;
  bool reported_ = false;
};

}  // namespace

bool wait_to_retry(const std::atomic<bool>& stop, Duration step) {
  for (int i = 0; i < 20; ++i) {
    if (stop.load()) return true;
    std::this_thread::sleep_for(step);
  }
  return stop.load();
}

void run_relay_registration(RelayRegistration& registration) { Registration(registration).run(); }

}  // namespace tavrik_session::share
