// Input from the viewer to the host's injector on loopback: how many events a second the host's
// input thread takes in, and how long one event takes from the viewer's queue to the injector
// (median and 99th percentile). The injector is the test desk's, which only logs the event and
// when it came. Meanwhile the host streams the null display at 60 pictures a second, as a host
// does while it is worked from.

#include <algorithm>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/test_host.hpp"

namespace {

namespace input = tavrik_pal::input;
using namespace std::chrono_literals;
using tavrik_session::testing::Permissions;
using tavrik_session::testing::ScriptedViewer;
using tavrik_session::testing::TestHost;
using Clock = std::chrono::steady_clock;

input::InputMessage move_to(std::size_t i) {
  const float x = static_cast<float>(i % 1000) / 1000.0f;
  return input::InputMessage::Event{input::InputEvent::PointerMove{input::PointerPosition::Normalized{x, 0.5f}}};
}

struct Session {
  TestHost host{tavrik_session::testing::password_policy("right")};
  std::optional<ScriptedViewer> viewer;

  explicit Session(benchmark::State& state) {
    auto v = tavrik_session::testing::let_in(host, "right", Permissions{Permissions::VIEW | Permissions::INPUT});
    if (!v) {
      state.SkipWithError(v.error().c_str());
      return;
    }
    viewer.emplace(std::move(*v));
  }
};

// Events sent back to back, the viewer waiting only while the link's queue is full. The viewer's
// send scheduler refuses input when its own queue is full; what it refused is counted apart, and
// the rate is of the events the injector performed.
void BM_InputEventsPerSecond(benchmark::State& state) {
  Session s(state);
  if (!s.viewer) return;
  const auto batch = static_cast<std::size_t>(state.range(0));
  const auto& stats = s.viewer->link().stats();
  std::size_t sent = 0;
  for (auto _ : state) {
    const auto handled = [&] { return stats.frames_out.load() + stats.dropped.load(); };
    const auto before = handled();
    for (std::size_t i = 0; i < batch; ++i) {
      if (!s.viewer->link().send(*tavrik_proto::session::frame_input(move_to(sent++)))) {
        state.SkipWithError("the link closed");
        return;
      }
    }
    // The writer has written or refused every one of them once its counts say so.
    while (handled() < before + batch) std::this_thread::yield();
    if (!s.host.desk().wait_injected(sent - stats.dropped.load(), 30s)) {
      state.SkipWithError("the injector did not get every event the viewer wrote");
      return;
    }
  }
  const auto refused = stats.dropped.load();
  state.SetItemsProcessed(static_cast<std::int64_t>(sent - refused));
  state.counters["refused_by_viewer"] = static_cast<double>(refused);
}

// One event at a time, timed from the viewer queuing it to the injector performing it.
void BM_InputEventLatency(benchmark::State& state) {
  Session s(state);
  if (!s.viewer) return;
  std::vector<double> micros;
  std::size_t sent = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!s.viewer->send_input(move_to(sent++)) || !s.host.desk().wait_injected(sent, 10s)) {
      state.SkipWithError("an event was lost");
      return;
    }
    const auto took = std::chrono::duration<double>(s.host.desk().injected_at()[sent - 1] - start);
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

BENCHMARK(BM_InputEventsPerSecond)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_InputEventLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

}  // namespace

BENCHMARK_MAIN();
