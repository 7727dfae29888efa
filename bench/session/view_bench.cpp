// The viewer on loopback. Time to Connected: from ViewerClient::connect to the Connected event,
// against the real host directly (by known key, and by password, where the Argon2id proof
// dominates) and through the real relay program to a host half played by hand. The picture: a
// host half sends the null display at 60 pictures a second, captured and encoded as the host
// does; the viewer's owner decodes every picture. Reported: pictures a second and the time from
// capture to decoded (median and 99th percentile), which includes encoding, the link both ways
// and the viewer's session thread.

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "harness.hpp"
#include "relay_process.hpp"
#include "scripted_host.hpp"
#include "tavrik-codec/decoder.hpp"
#include "tavrik-codec/encoder.hpp"
#include "tavrik-net/relay_client.hpp"
#include "tavrik-pal/null_backend.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrik_session::testing;
using Clock = std::chrono::steady_clock;
namespace relay = tavrik_net::relay;
using tavrik_net::relay::testing::RelayProcess;

tavrik_session::policy::PolicyConfig knows_viewer() {
  auto c = password_policy("right");
  c.known_peers.remember(tavrik_session::settings::KnownPeer{test_identity(0x51)->device_id, true,
                                                             Permissions{Permissions::ALL}, "bench", ""});
  return c;
}

// Connects, waits for Connected (timed), then ends the session and lets `after` wait for its end.
bool time_one(benchmark::State& state, ViewOptions options, const std::function<void()>& after = {}) {
  const auto start = Clock::now();
  ViewerClient client = ViewerClient::connect(std::move(options));
  Watcher watcher(client);
  if (!watcher.next<ViewEvent::Connected>(20s)) {
    state.SkipWithError("the viewer was not let in");
    return false;
  }
  state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  client.disconnect();
  if (after) after();
  return true;
}

void direct(benchmark::State& state, tavrik_session::policy::PolicyConfig policy, std::optional<std::string> password) {
  TestHost host(std::move(policy));
  for (auto _ : state) {
    auto options = viewer_options(host.address().text());
    options.password = password;
    if (!time_one(state, std::move(options), [&] { host.next<ShareEvent::Ended>(); })) return;
  }
}

void BM_ConnectedDirectByKnownKey(benchmark::State& state) { direct(state, knows_viewer(), std::nullopt); }
void BM_ConnectedDirectByPassword(benchmark::State& state) { direct(state, password_policy("right"), "right"); }

void BM_ConnectedRelayed(benchmark::State& state) {
#ifndef TAVRIK_RELAY_PROGRAM
  state.SkipWithError("the relay program is not part of this build");
#else
  RelayProcess relay_program(TAVRIK_RELAY_PROGRAM);
  const auto digits = test_identity(0x48)->device_id.short_id_number();
  auto control = relay::HostControl::sign_in(relay_program.address(), relay::routing_key(digits),
                                             {.timeout = 5s, .poll = 5ms});
  if (!control || !relay_program.wait_for_line("signed in", 5s)) {
    state.SkipWithError("could not sign in to the relay");
    return;
  }
  for (auto _ : state) {
    // The host half claims the viewer and lets it in on a thread of its own.
    auto host = std::async(std::launch::async, [&] {
      for (auto give_up = Clock::now() + 10s; Clock::now() < give_up;) {
        auto turned = control->turn();
        if (!turned) return;
        if (!*turned) continue;
        ScriptedHost half;
        if (half.serve(std::move(**turned)) && half.let_in(Permissions{Permissions::VIEW})) half.ended();
        return;
      }
    });
    auto options = viewer_options("");
    options.target = digits;
    options.relays = {relay_program.address()};
    // Reading the relay's lines of each pairing keeps its log pipe from filling, which would stall it.
    if (!time_one(state, std::move(options), [&] {
          host.wait();
          relay_program.wait_for_line("ended after", 5s);
        })) {
      return;
    }
  }
#endif
}

// The host half's picture at a steady 60 a second, with each picture's capture instant by sequence.
class PictureSource {
 public:
  explicit PictureSource(tavrik_net::link::Link& link) {
    thread_ = std::thread([this, &link] { run(link); });
  }
  ~PictureSource() {
    stop_ = true;
    thread_.join();
  }
  std::optional<Clock::time_point> captured(std::uint64_t sequence) {
    std::lock_guard lock(mutex_);
    auto it = captured_.find(sequence);
    if (it == captured_.end()) return std::nullopt;
    return it->second;
  }

 private:
  void run(tavrik_net::link::Link& link) {
    tavrik_pal::backend::null::NullCapturer capturer;
    auto targets = capturer.enumerate();
    if (!targets || !capturer.select(targets->front().id) || !capturer.configure({}) || !capturer.start()) return;
    tavrik_codec::encode::ScreenEncoder encoder(6, 1);
    auto next = Clock::now();
    while (!stop_) {
      std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(16'667);
      const auto at = Clock::now();
      auto event = capturer.next_frame(0s);
      auto* picture = event ? event->as<tavrik_pal::capture::CaptureEvent::Frame>() : nullptr;
      if (!picture) continue;
      auto encoded = encoder.encode(picture->frame);
      if (!encoded) return;
      {
        std::lock_guard lock(mutex_);
        captured_[encoded->sequence] = at;
      }
      const auto age = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - at).count();
      if (!link.send(tavrik_proto::session::frame_video({encoded->sequence, static_cast<std::uint32_t>(age),
                                                          tavrik_proto::video::Codec::Tsc1, encoded->key_frame()},
                                                         std::move(encoded->bytes)))) {
        return;
      }
    }
  }

  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Clock::time_point> captured_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_NullPictureAt60(benchmark::State& state) {
  ScriptedHost host;
  ViewerClient client = ViewerClient::connect(viewer_options(host.address()));
  Watcher watcher(client);
  if (!host.accept() || !host.let_in(Permissions{Permissions::VIEW}) || !watcher.next<ViewEvent::Connected>()) {
    state.SkipWithError("the viewer was not let in");
    return;
  }
  tavrik_codec::decode::ScreenDecoder decoder;
  std::vector<double> latencies;
  std::uint64_t failures = 0;
  PictureSource source(host.link());
  const auto start = Clock::now();
  for (auto _ : state) {
    auto arrived = watcher.next<ViewEvent::FrameArrived>(5s);
    if (!arrived) {
      state.SkipWithError("the pictures stopped");
      return;
    }
    if (!decoder.decode(arrived->frame.data)) ++failures;
    if (auto at = source.captured(arrived->frame.sequence)) {
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - *at).count());
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
  };
  state.counters["fps"] = static_cast<double>(state.iterations()) / seconds;
  state.counters["latency_p50_us"] = at(0.5);
  state.counters["latency_p99_us"] = at(0.99);
  state.counters["decode_failures"] = static_cast<double>(failures);
}

BENCHMARK(BM_ConnectedDirectByKnownKey)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ConnectedDirectByPassword)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ConnectedRelayed)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NullPictureAt60)->Iterations(600)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
