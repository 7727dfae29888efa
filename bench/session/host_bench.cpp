// The host's picture loop on loopback with the null display. The viewer runs in a process of its
// own (a scripted viewer that decodes every picture), so that the host's CPU time is the host's
// alone; both read the same monotonic clock, so capture-to-decode needs no clock sync.
//
// Picture60: `--fps 60` for 10 s: pictures decoded a second, capture to decoded (median and 99th
// percentile; capture, pacing, encoding, the link both ways and decoding), the capture age the
// host puts on each picture (capture to encoding), and the host's CPU time as a share of one core.
// EncodeNull: the encoder as the loop uses it (the suggested number of threads), on the null
// display: a key frame and the usual two-square change.
// Throttled: the same host, with a busy corner (fresh noise in every picture), through a relay on
// loopback that is slowed to the given bytes a second: time from the throttle to the link's
// first shed picture (the buffers on the way fill first; read from the counters, which lag up to
// 250 ms) and to the host holding the picture back (its first note), the pictures a second the
// viewer saw while held back; then, with the throttle lifted, time to "back to full speed".

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "share/picture_support.hpp"
#include "share/slow_path.hpp"
#include "support/test_host.hpp"
#include "tavrik-codec/encoder.hpp"
#include "tavrik-pal/null_backend.hpp"
#include "viewer_process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrik_session::testing;
using Clock = std::chrono::steady_clock;
using tavrik_pal::capture::CaptureEvent;
using bench_session::read_all;
using bench_session::write_all;

// When each picture was captured, by sequence number.
struct CaptureLog {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, Clock::time_point> at;
};

// The null display, each picture logged; with `noise` a square of that side in the top-left corner
// holds fresh random pixels in every picture (a busy screen that no compression helps).
class LoggingCapturer final : public NullCaptureWrapper {
 public:
  LoggingCapturer(std::shared_ptr<CaptureLog> log, std::uint32_t noise) : log_(std::move(log)), noise_(noise) {}

 private:
  void touch(tavrik_pal::frame::Frame& picture) override {
    if (noise_ != 0) scribble(picture);
    std::lock_guard lock(log_->mutex);
    log_->at[picture.sequence] = picture.captured_at;
  }

  void scribble(tavrik_pal::frame::Frame& picture) {
    auto* cpu = picture.storage.cpu();
    if (!cpu) return;
    for (std::uint32_t row = 0; row < noise_; ++row) {
      auto* p = cpu->bytes.data() + row * cpu->stride;
      for (std::uint32_t i = 0; i < noise_; ++i) {
        random_ ^= random_ << 13;
        random_ ^= random_ >> 7;
        random_ ^= random_ << 17;
        std::memcpy(p + 4 * i, &random_, 4);
      }
    }
    picture.damage.push(tavrik_pal::frame::Rect{0, 0, noise_, noise_});
  }

  std::shared_ptr<CaptureLog> log_;
  std::uint32_t noise_;
  std::uint64_t random_ = 0x9E3779B97F4A7C15u;
};

// What the viewer process reports of each picture it decoded.
struct Decoded {
  std::uint64_t sequence = 0;
  std::int64_t decoded_ns = 0;  // on the monotonic clock
  std::uint32_t capture_age_micros = 0;
};

// The viewer's half: it signs in, decodes for `seconds` and writes what it decoded back.
class ViewerProcess {
 public:
  explicit ViewerProcess(std::chrono::seconds seconds)
      : child_([seconds](const tavrik_net::tcp::SocketAddress& address, int, int out) {
          return run(address, out, seconds);
        }) {}

  void dial(const tavrik_net::tcp::SocketAddress& address) { child_.dial(address); }

  // Everything decoded, once the viewer is done.
  std::vector<Decoded> results() {
    std::uint32_t n = 0;
    if (!read_all(child_.from(), &n, sizeof n)) return {};
    std::vector<Decoded> decoded(n);
    if (!read_all(child_.from(), decoded.data(), n * sizeof(Decoded))) return {};
    return decoded;
  }

 private:
  static int run(const tavrik_net::tcp::SocketAddress& address, int out, std::chrono::seconds seconds) {
    auto viewer = ScriptedViewer::connect(address);
    std::vector<Decoded> decoded;
    if (viewer && viewer->sign_in_with_password("right", Permissions{Permissions::VIEW})) {
      Pictures pictures(*viewer);
      const auto end = Clock::now() + seconds;
      while (Clock::now() < end) {
        auto meta = pictures.next(end - Clock::now());
        if (!meta) break;
        decoded.push_back({meta->sequence, Clock::now().time_since_epoch().count(), meta->capture_age_micros});
      }
    }
    const auto count = static_cast<std::uint32_t>(decoded.size());
    const bool written = write_all(out, &count, sizeof count) && write_all(out, decoded.data(), count * sizeof(Decoded));
    return written ? 0 : 1;
  }

  bench_session::ViewerProcess child_;
};

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[i];
}

struct HostUnderTest {
  explicit HostUnderTest(std::uint32_t noise = 0)
      : host(password_policy("right"), [&](tavrik_session::share::ShareOptions& o) {
          o.backend = capture_backend(o.backend, [log = log, noise] { return std::make_unique<LoggingCapturer>(log, noise); });
        }) {}
  std::shared_ptr<CaptureLog> log = std::make_shared<CaptureLog>();
  TestHost host;
};

void Picture60(benchmark::State& state) {
  constexpr auto kSeconds = 10s;
  for (auto _ : state) {
    ViewerProcess viewer(kSeconds);  // before the host starts a thread
    HostUnderTest h;
    viewer.dial(h.host.address());
    if (!h.host.next<ShareEvent::Connected>(20s)) {
      state.SkipWithError("the viewer was not let in");
      return;
    }
    const auto cpu_before = cpu_seconds();
    const auto wall_before = Clock::now();
    const auto decoded = viewer.results();
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    const double cpu = cpu_seconds() - cpu_before;
    if (decoded.size() < 2) {
      state.SkipWithError("the viewer decoded nothing");
      return;
    }
    std::vector<double> latency_ms, age_ms;
    {
      std::lock_guard lock(h.log->mutex);
      for (const auto& d : decoded) {
        auto at = h.log->at.find(d.sequence);
        if (at == h.log->at.end()) continue;
        latency_ms.push_back(static_cast<double>(d.decoded_ns - at->second.time_since_epoch().count()) / 1e6);
        age_ms.push_back(d.capture_age_micros / 1e3);
      }
    }
    // Pictures a second between the first and the last decoded, past the first second's start-up.
    const double span = static_cast<double>(decoded.back().decoded_ns - decoded.front().decoded_ns) / 1e9;
    state.counters["pictures_per_s"] = static_cast<double>(decoded.size() - 1) / span;
    state.counters["capture_to_decoded_p50_ms"] = percentile(latency_ms, 0.5);
    state.counters["capture_to_decoded_p99_ms"] = percentile(latency_ms, 0.99);
    state.counters["capture_age_p50_ms"] = percentile(age_ms, 0.5);
    state.counters["capture_age_p99_ms"] = percentile(age_ms, 0.99);
    state.counters["host_cpu_percent_of_one_core"] = 100.0 * cpu / wall;
    state.counters["skipped"] = static_cast<double>(h.host.handle().counters().frames_skipped.load());
    state.counters["shed"] = static_cast<double>(h.host.handle().counters().frames_shed.load());
  }
}
BENCHMARK(Picture60)->Unit(benchmark::kMillisecond)->Iterations(1);

void EncodeNull(benchmark::State& state) {
  tavrik_pal::backend::null::NullCapturer capturer;
  auto targets = capturer.enumerate();
  (void)capturer.select(targets->front().id);
  (void)capturer.configure({});
  (void)capturer.start();
  tavrik_codec::encode::ScreenEncoder encoder(tavrik_codec::kDefaultShift, 1,
                                              tavrik_codec::encode::suggested_threads());
  std::uint64_t key_micros = 0, delta_micros = 0, deltas = 0;
  for (auto _ : state) {
    auto event = capturer.next_frame(0s);
    auto* picture = event ? event->as<CaptureEvent::Frame>() : nullptr;
    if (!picture) continue;
    if (deltas % 120 == 0) encoder.reset();
    auto encoded = encoder.encode(picture->frame);
    if (!encoded) {
      state.SkipWithError("the encoder refused the null display");
      return;
    }
    if (encoded->key_frame()) {
      key_micros = encoded->encode_micros;
    } else {
      delta_micros += encoded->encode_micros;
    }
    ++deltas;
    capturer.recycle(std::move(picture->frame));
  }
  state.counters["key_frame_us"] = static_cast<double>(key_micros);
  state.counters["change_us"] = deltas ? static_cast<double>(delta_micros) / static_cast<double>(deltas) : 0;
  state.counters["threads"] = static_cast<double>(encoder.threads());
}
BENCHMARK(EncodeNull)->Unit(benchmark::kMicrosecond);

void Throttled(benchmark::State& state) {
  for (auto _ : state) {
    ViewerProcess viewer(120s);  // ended sooner by the host
    HostUnderTest h(64);         // 16 KiB of noise a picture: about 1 MB a second at full speed
    SlowPath path(h.host.address());
    viewer.dial(path.address());
    if (!h.host.next<ShareEvent::Connected>(20s)) {
      state.SkipWithError("the viewer was not let in");
      return;
    }
    std::this_thread::sleep_for(2s);  // full speed first
    const auto throttled = Clock::now();
    path.from_target().bytes_per_second.store(static_cast<std::uint64_t>(state.range(0)));
    // The buffers on the way take a while to fill; the clock starts when the link sheds pictures.
    const auto& counters = h.host.handle().counters();
    const auto give_up = Clock::now() + 60s;
    while (counters.frames_shed.load() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
    const auto shedding = Clock::now();
    auto held = h.host.next<ShareEvent::Info>(20s);
    const auto held_at = Clock::now();
    // Long enough to reach the slowest pace; the host tells when it thinks the link keeps up.
    bool held_back = held.has_value();
    int notes = 0;
    const auto window_end = Clock::now() + 6s;
    while (auto info = h.host.next<ShareEvent::Info>(window_end - Clock::now())) {
      held_back = !info->text.starts_with("the link is keeping up again");
      ++notes;
    }
    const auto lifted = Clock::now();
    path.from_target().bytes_per_second.store(0);
    std::optional<ShareEvent::Info> back;
    while (held_back) {
      back = h.host.next<ShareEvent::Info>(30s);
      if (!back || back->text.starts_with("the link is keeping up again")) break;
    }
    if (!held_back) std::this_thread::sleep_for(15s);  // for the viewer's rate to come back
    const auto back_at = Clock::now();
    h.host.handle().end_session();
    const auto decoded = viewer.results();
    if (!held) {
      state.SkipWithError("the host never held the picture back");
      return;
    }
    if (held_back && !back) {
      state.SkipWithError("the host never came back to full speed");
      return;
    }
    // Pictures the viewer saw a second while held back, and over the last second before the end.
    const auto held_ns = held_at.time_since_epoch().count(), lifted_ns = lifted.time_since_epoch().count();
    std::size_t while_held = 0, at_the_end = 0;
    for (const auto& d : decoded) {
      while_held += d.decoded_ns > held_ns && d.decoded_ns <= lifted_ns;
      at_the_end += d.decoded_ns > back_at.time_since_epoch().count() - 1'000'000'000;
    }
    // From the lift to the first moment the viewer had seen 50 pictures in the second before.
    double to_full_rate = -1;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      if (decoded[i].decoded_ns <= lifted_ns) continue;
      std::size_t in_second = 0;
      for (std::size_t j = i + 1; j-- > 0 && decoded[j].decoded_ns > decoded[i].decoded_ns - 1'000'000'000;) ++in_second;
      if (in_second >= 50) {
        to_full_rate = static_cast<double>(decoded[i].decoded_ns - lifted_ns) / 1e9;
        break;
      }
    }
    state.counters["to_viewer_50_per_s_s"] = to_full_rate;
    state.counters["to_first_shed_s"] = std::chrono::duration<double>(shedding - throttled).count();
    state.counters["to_held_back_s"] = std::chrono::duration<double>(held_at - throttled).count();
    state.counters["held_pictures_per_s"] = static_cast<double>(while_held) / std::chrono::duration<double>(lifted - held_at).count();
    state.counters["end_pictures_per_s"] = static_cast<double>(at_the_end);
    state.counters["to_full_speed_s"] = held_back ? std::chrono::duration<double>(back_at - lifted).count() : -1;
    state.counters["notes_while_throttled"] = notes;
    state.counters["shed"] = static_cast<double>(counters.frames_shed.load());
  }
}
BENCHMARK(Throttled)->Arg(40 * 1024)->Arg(128 * 1024)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
