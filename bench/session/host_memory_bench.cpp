// The host's memory over many short sessions, as an unattended host sees them: the host's resident
// memory when idle, after its first session, and after each later batch, each read once the
// session has ended and the host waits again. Every session starts its threads afresh (capture,
// encoding, the link, input), and each holds megabyte pictures while it runs.
//
// Sessions: `range(0)` sessions of `range(1)` milliseconds each, by a viewer in a process of its
// own (so that the resident memory is the host's alone) that signs in by password, takes the
// pictures as they come and leaves.

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <benchmark/benchmark.h>

#include "support/test_host.hpp"
#include "viewer_process.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_proto::session::Incoming;
using tavrik_session::share::ShareEvent;
using tavrik_session::testing::password_policy;
using tavrik_session::testing::Permissions;
using tavrik_session::testing::ScriptedViewer;
using tavrik_session::testing::TestHost;
using Clock = std::chrono::steady_clock;
using bench_session::read_all;
using bench_session::write_all;

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The viewers' process: it runs one session for every byte the host writes (the host writes the
// next once it has measured), and answers each with one byte: 1 when the session ran.
class Viewers {
 public:
  explicit Viewers(std::chrono::milliseconds each)
      : child_([each](const tavrik_net::tcp::SocketAddress& address, int in, int out) {
          return run(address, in, out, each);
        }) {}

  void dial(const tavrik_net::tcp::SocketAddress& address) { child_.dial(address); }

  // One more session; false when the viewer could not have it.
  bool session() {
    const char go = 1;
    char done = 0;
    return write_all(child_.to(), &go, 1) && read_all(child_.from(), &done, 1) && done == 1;
  }

 private:
  static int run(const tavrik_net::tcp::SocketAddress& address, int in, int out, std::chrono::milliseconds each) {
    char go = 0;
    while (read_all(in, &go, 1)) {
      char done = 0;
      if (auto viewer = ScriptedViewer::connect(address)) {
        auto result = viewer->sign_in_with_password("right", Permissions{Permissions::VIEW});
        if (result && result->outcome == tavrik_proto::access::AuthOutcome::Granted) {
          const auto end = Clock::now() + each;
          while (Clock::now() < end) (void)viewer->next_message<Incoming::Video>(end - Clock::now());
          done = 1;
        }
      }  // the viewer leaves
      if (!write_all(out, &done, 1)) return 1;
    }
    return 0;
  }

  bench_session::ViewerProcess child_;
};

void ShortSessions(benchmark::State& state) {
  const auto sessions = static_cast<int>(state.range(0));
  const auto each = std::chrono::milliseconds(state.range(1));
  for (auto _ : state) {
    Viewers viewers(each);  // before the host starts a thread
    TestHost host(password_policy("right"));
    viewers.dial(host.address());
    (void)host.next<ShareEvent::Waiting>();
    state.counters["idle_MiB"] = resident_mib();
    for (int i = 1; i <= sessions; ++i) {
      if (!viewers.session()) {
        state.SkipWithError("a viewer was not let in");
        return;
      }
      // The session has ended, and the host waits for the next peer.
      if (!host.next<ShareEvent::Ended>() || !host.next<ShareEvent::Waiting>()) {
        state.SkipWithError("a session did not end");
        return;
      }
      const double mib = resident_mib();
      if (i == 1) state.counters["after_1_MiB"] = mib;
      if (i == 10 || i == 25 || i == 50 || i == sessions) {
        state.counters["after_" + std::to_string(i) + "_MiB"] = mib;
      }
    }
    state.counters["last_to_first"] = state.counters["after_" + std::to_string(sessions) + "_MiB"] /
                                      state.counters["after_1_MiB"];
  }
}
BENCHMARK(ShortSessions)->Args({100, 1000})->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
