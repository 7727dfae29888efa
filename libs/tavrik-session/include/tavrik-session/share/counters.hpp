#pragma once
// The session counters shared by the share handle, the server thread and the threads of the
// session in progress. Each is updated on its own; a reader may see them mid-session.

#include <atomic>
#include <cstdint>

namespace tavrik_session::share {

// The ten values of the counters at one moment, as `ShareEvent::Ended` carries them.
struct CounterValues {
  std::uint64_t frames_sent = 0;          // video frames queued on the link
  std::uint64_t frames_skipped = 0;       // captured frames not sent: too soon, or nothing changed
  std::uint64_t bytes_out = 0;            // from the link's statistics
  std::uint64_t frames_shed = 0;          // video frames the link dropped under load
  std::uint64_t input_injected = 0;
  std::uint64_t input_refused = 0;        // input the injector failed on
  std::uint64_t input_not_permitted = 0;  // input discarded for want of permission
  std::uint64_t round_trip_micros = 0;    // the link's last round trip
  std::uint64_t sessions_let_in = 0;      // over the server's whole life
  std::uint64_t refused = 0;              // connections that did not become a session, ditto

  friend bool operator==(const CounterValues&, const CounterValues&) = default;
};

struct ShareCounters {
  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<std::uint64_t> frames_skipped{0};
  std::atomic<std::uint64_t> bytes_out{0};
  std::atomic<std::uint64_t> frames_shed{0};
  std::atomic<std::uint64_t> input_injected{0};
  std::atomic<std::uint64_t> input_refused{0};
  std::atomic<std::uint64_t> input_not_permitted{0};
  std::atomic<std::uint64_t> round_trip_micros{0};
  std::atomic<std::uint64_t> sessions_let_in{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<bool> live{false};  // a let-in session is running

  CounterValues values() const {
    return {frames_sent.load(),    frames_skipped.load(),      bytes_out.load(),         frames_shed.load(),
            input_injected.load(), input_refused.load(),       input_not_permitted.load(), round_trip_micros.load(),
            sessions_let_in.load(), refused.load()};
  }

  // Zeroes the eight counters that belong to one session; the last two only ever grow.
  void reset_session() {
    for (auto* c : {&frames_sent, &frames_skipped, &bytes_out, &frames_shed, &input_injected, &input_refused,
                    &input_not_permitted, &round_trip_micros}) {
      c->store(0);
    }
  }
};

}  // namespace tavrik_session::share
