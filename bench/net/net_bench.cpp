// The session's path over loopback, layer by layer, in one run so that the ratios hold: the
// single-core seal rate as the ceiling, raw TCP, the secure transport, the same bytes through
// `ssh -L`, a full link carrying video, how long a control message waits behind a large picture,
// and the rate of small input frames. `of_seal_ceiling` and `secure_x` are the ratios.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ssh_tunnel.hpp"
#include "support/loopback.hpp"
#include "tavrik-crypto/noise.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-net/secure_transport.hpp"
#include "tavrik-net/tcp.hpp"
#include "tavrik-proto/session.hpp"

namespace {

using namespace std::chrono_literals;
namespace net = tavrik_net;
namespace link = tavrik_net::link;
namespace secure = tavrik_net::secure;
using Clock = std::chrono::steady_clock;

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reports bytes per second and the whole process's CPU per wall second over the timed loop.
class Meter {
 public:
  Meter() : cpu_(process_cpu_seconds()), start_(Clock::now()) {}
  // Gives bytes per second.
  double report(benchmark::State& state, double bytes) {
    double wall = std::chrono::duration<double>(Clock::now() - start_).count();
    state.counters["MB/s"] = bytes / wall / 1e6;
    state.counters["cpu/wall"] = (process_cpu_seconds() - cpu_) / wall;
    return bytes / wall;
  }

 private:
  double cpu_;
  Clock::time_point start_;
};

std::shared_ptr<const tavrik_crypto::identity::Identity> identity(std::uint8_t b) {
  tavrik_crypto::identity::Key seed;
  seed.fill(b);
  return std::make_shared<const tavrik_crypto::identity::Identity>(tavrik_crypto::identity::Identity::from_seed(seed));
}

std::pair<secure::SecureTransport, secure::SecureTransport> secure_pair() {
  auto [a, b] = net::testing::transport_pair();
  std::optional<std::expected<secure::SecureTransport, net::NetError>> host;
  std::thread t([&, b = std::move(b)]() mutable {
    host = secure::SecureTransport::establish(std::move(b), {5s, identity(2), secure::role_host, std::nullopt});
  });
  auto viewer = secure::SecureTransport::establish(std::move(a), {5s, identity(1), secure::role_connecting, std::nullopt});
  t.join();
  return {std::move(*viewer), std::move(**host)};
}

struct LinkPair {
  std::shared_ptr<link::Link> viewer, host;
};
LinkPair link_pair() {
  auto [v, h] = secure_pair();
  auto options = [](link::Role role, std::uint8_t id) {
    link::LinkOptions o;
    o.name = "bench";
    o.device_id = identity(id)->device_id;
    o.role = role;
    o.capabilities = role == link::Role::Host ? 0xFB : 0xFB;
    o.session_id = 1;
    return o;
  };
  LinkPair pair;
  std::thread t([&, h = std::move(h)]() mutable { pair.host = *link::Link::open(std::move(h), options(link::Role::Host, 2)); });
  pair.viewer = *link::Link::open(std::move(v), options(link::Role::Client, 1));
  t.join();
  return pair;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads everything from `reader` until the end, counting bytes and the thread's CPU time. It
// takes up to a whole message per read, as a receiver that knows the size of what comes does.
std::thread drain(net::transport::TransportReader& reader, std::atomic<std::uint64_t>& received,
                  std::atomic<double>& cpu, std::size_t block_size) {
  return std::thread([&, block_size] {
    std::vector<std::uint8_t> block(block_size);
    double start = thread_cpu_seconds();
    for (;;) {
      auto n = reader.recv(block, 5s);
      if (!n || *n == 0) break;
      received.fetch_add(*n, std::memory_order_relaxed);
    }
    cpu = thread_cpu_seconds() - start;
  });
}

// CPU seconds of every thread of this process whose name (as the system keeps it) is `name`.
double named_threads_cpu_seconds(const std::string& name) {
  double total = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(base + "/comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (thread_name != name) continue;
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    total += ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(dir);
  return total;
}

// Rates measured earlier in this run (bytes per second), for the ratios later benchmarks report.
std::map<std::string, double>& rates() {
  static std::map<std::string, double> measured;
  return measured;
}

// Adds `name` = rate / the rate measured as `of`, when that one ran earlier in this run.
void ratio(benchmark::State& state, const char* name, double rate, const std::string& of) {
  if (auto it = rates().find(of); it != rates().end() && it->second > 0) state.counters[name] = rate / it->second;
}

// CPU microseconds per MiB on each side: what bounds the rate on an idle machine, whatever
// other load shares the processors while the benchmark runs.
void per_side(benchmark::State& state, double writer_cpu, double reader_cpu, double bytes) {
  double mib = bytes / (1 << 20);
  state.counters["writer_us/MiB"] = writer_cpu * 1e6 / mib;
  state.counters["reader_us/MiB"] = reader_cpu * 1e6 / mib;
}

// `cpu_of_seal_ceiling`: the rate the busier side keeps up on a core of its own, by its CPU time,
// as a share of the seal ceiling; what the wall-clock share comes to on an idle machine.
void busier_side_of_ceiling(benchmark::State& state) {
  double busier_us = std::max(state.counters["writer_us/MiB"].value, state.counters["reader_us/MiB"].value);
  if (busier_us > 0) ratio(state, "cpu_of_seal_ceiling", (1 << 20) / (busier_us / 1e6), "seal");
}

// The single-core rate of the very code the writer seals with: full records into one buffer.
void BM_SealCeiling(benchmark::State& state) {
  auto keys = std::make_shared<tavrik_crypto::noise::TransportKeys>();
  tavrik_crypto::noise::Sealer sealer(keys);
  std::vector<std::uint8_t> plaintext(tavrik_crypto::noise::max_record_plaintext, 0x5A);
  std::vector<std::uint8_t> out(tavrik_crypto::noise::record_size(plaintext.size()));
  double start = thread_cpu_seconds();
  for (auto _ : state) {
    if (!sealer.seal_into(plaintext, out)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  double cpu = thread_cpu_seconds() - start;
  double bytes = static_cast<double>(state.iterations() * plaintext.size());
  state.counters["seal_us/MiB"] = cpu * 1e6 / (bytes / (1 << 20));
  state.counters["MB/s"] = bytes / cpu / 1e6;
  rates()["seal"] = bytes / cpu;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The record layer alone: sealing a message into records with no socket behind it.
class NullWriter final : public net::transport::TransportWriter {
 public:
  std::expected<void, net::NetError> send(std::span<const std::uint8_t> b) override {
    benchmark::DoNotOptimize(b.data());
    return {};
  }
  std::expected<void, net::NetError> send_parts(std::span<const std::span<const std::uint8_t>>) override { return {}; }
  void close() override {}
  std::expected<void, net::NetError> set_stall_limit(net::transport::Duration) override { return {}; }
};

void BM_SecureWriterNoSocket(benchmark::State& state) {
  auto keys = std::make_shared<tavrik_crypto::noise::TransportKeys>();
  secure::SecureWriter writer(std::make_unique<NullWriter>(), tavrik_crypto::noise::Sealer(keys));
  std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    if (!writer.send(message)) state.SkipWithError("seal failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

// The record layer alone on the receiving side: opening records handed over from memory in
// the pieces a socket would give.
class MemoryReader final : public net::transport::TransportReader {
 public:
  explicit MemoryReader(const std::vector<std::uint8_t>& wire) : wire_(wire) {}
  std::expected<std::size_t, net::NetError> recv(std::span<std::uint8_t> buffer, net::transport::Duration) override {
    if (at_ == wire_.size()) at_ = 0;  // the same records again: the opener's nonce is reset below
    std::size_t n = std::min(buffer.size(), wire_.size() - at_);
    std::memcpy(buffer.data(), wire_.data() + at_, n);
    at_ += n;
    return n;
  }
  void shutdown_both() override {}

 private:
  const std::vector<std::uint8_t>& wire_;
  std::size_t at_ = 0;
};

void BM_SecureReaderNoSocket(benchmark::State& state) {
  auto keys = std::make_shared<tavrik_crypto::noise::TransportKeys>();
  std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x42), wire;
  tavrik_crypto::noise::Sealer sealer(keys);
  for (std::size_t at = 0; at < message.size(); at += tavrik_crypto::noise::max_record_plaintext) {
    auto n = std::min(tavrik_crypto::noise::max_record_plaintext, message.size() - at);
    (void)sealer.seal_one(std::span(message).subspan(at, n), wire);
  }
  std::vector<std::uint8_t> block(65536);
  for (auto _ : state) {
    // A fresh reader per message, since every message reuses the same nonces.
    secure::SecureReader reader(std::make_unique<MemoryReader>(wire), tavrik_crypto::noise::Opener(keys), {});
    std::size_t got = 0;
    while (got < message.size()) {
      auto n = reader.recv(block, 1s);
      if (!n || *n == 0) {
        state.SkipWithError("open failed");
        return;
      }
      got += *n;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

// Messages of state.range(0) bytes through one direction of a split transport, as fast as the
// receiving side drains them.
// Gives the rate in bytes per second.
double stream_one_way(benchmark::State& state, tavrik_net::transport::Halves sender,
                      tavrik_net::transport::Halves receiver) {
  std::atomic<std::uint64_t> received{0};
  std::atomic<double> reader_cpu{0};
  auto reader = drain(*receiver.reader, received, reader_cpu, std::min<std::size_t>(state.range(0), 1 << 20));
  std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x42);
  Meter meter;
  double writer_start = thread_cpu_seconds();
  std::uint64_t sent = 0;
  for (auto _ : state) {
    if (!sender.writer->send(message)) state.SkipWithError("send failed");
    sent += message.size();
  }
  double writer_cpu = thread_cpu_seconds() - writer_start;
  while (received.load() < sent) std::this_thread::yield();
  double rate = meter.report(state, static_cast<double>(sent));
  sender.writer->close();
  reader.join();
  per_side(state, writer_cpu, reader_cpu, static_cast<double>(sent));
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
  return rate;
}

void BM_TcpLoopback(benchmark::State& state) {
  auto [a, b] = net::testing::transport_pair();
  stream_one_way(state, std::move(*a->split()), std::move(*b->split()));
}

void BM_SecureTransport(benchmark::State& state) {
  auto [v, h] = secure_pair();
  double rate = stream_one_way(state, std::move(*v.split()), std::move(*h.split()));
  ratio(state, "of_seal_ceiling", rate, "seal");
  busier_side_of_ceiling(state);
  rates()["secure/" + std::to_string(state.range(0))] = rate;
}

// The same bytes, in the same sends, through `ssh -L` to a TCP sink: a local sshd of its own on
// 127.0.0.1 and the ssh client, with the cipher given. `secure_x` is how many times faster the
// secure transport carried them earlier in this run.
void BM_SshTunnel(benchmark::State& state, const std::string& cipher) {
  net::testing::Listener sink;
  bench_ssh::Tunnel tunnel(sink.address().port(), cipher);
  if (tunnel.error()) {
    state.SkipWithError(tunnel.error()->c_str());
    return;
  }
  auto dialed = tunnel.dial();
  if (!dialed) {
    state.SkipWithError("the ssh tunnel did not open within 20 s");
    return;
  }
  auto sender = net::tcp::TcpTransport::adopt(std::move(*dialed), net::transport::Route::LocalNetwork);
  auto receiver = sink.accept();
  double rate = stream_one_way(state, std::move(*(*sender)->split()), std::move(*receiver->split()));
  if (auto it = rates().find("secure/" + std::to_string(state.range(0))); it != rates().end() && rate > 0) {
    state.counters["secure_x"] = it->second / rate;
  }
}

// Video frames as fast as the link takes them; the viewer's consumer counts what arrives. The
// scheduler keeps only the newest pictures when the writer falls behind, so the rate counted is
// what reached the engine, and `dropped` says how many were discarded on the way.
void BM_LinkVideo(benchmark::State& state) {
  auto pair = link_pair();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::atomic<std::uint64_t> frames{0}, bytes{0};
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop) {
      auto event = pair.viewer->next_event(50ms);
      if (!event) continue;
      auto* r = event->as<link::LinkEvent::Received>();
      if (!r) return;
      if (auto* v = r->message.as<tavrik_proto::session::Incoming::Video>()) {
        if (auto* f = v->message.as<tavrik_proto::video::VideoMessage::Frame>()) bytes += f->data.size();
        ++frames;
      }
    }
  });
  std::vector<std::uint8_t> picture(size, 0x77);
  double writers_before = named_threads_cpu_seconds("tavrik-link-wri");
  double readers_before = named_threads_cpu_seconds("tavrik-link-rea");
  Meter meter;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    tavrik_proto::video::FrameMeta meta;
    meta.sequence = sent;
    // The encoder hands its output over; the copy here stands for the encoder's fresh buffer.
    if (!pair.host->send(tavrik_proto::session::frame_video(meta, picture))) state.SkipWithError("send failed");
    ++sent;
  }
  while (frames.load() + pair.host->stats().dropped.load() < sent) std::this_thread::yield();
  ratio(state, "of_seal_ceiling", meter.report(state, static_cast<double>(bytes.load())), "seal");
  // Written bytes, not delivered ones: the writer also wrote the frames the reader delivered.
  per_side(state, named_threads_cpu_seconds("tavrik-link-wri") - writers_before,
           named_threads_cpu_seconds("tavrik-link-rea") - readers_before, static_cast<double>(bytes.load()));
  busier_side_of_ceiling(state);
  state.counters["dropped"] = static_cast<double>(pair.host->stats().dropped.load());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.load()));
  stop = true;
  consumer.join();
}

// A control message queued right behind a 16 MiB picture: how long after the picture it
// arrives, and how long from queuing it to its arrival.
void BM_ControlBehindLargeFrame(benchmark::State& state) {
  auto pair = link_pair();
  std::vector<std::uint8_t> picture(16 << 20, 0x11);
  double behind_us = 0, total_us = 0;
  for (auto _ : state) {
    tavrik_proto::video::FrameMeta meta;
    (void)pair.host->send(tavrik_proto::session::frame_video(meta, picture));
    auto queued = Clock::now();
    (void)pair.host->send_control(link::Control::Chat{"now"});
    Clock::time_point video_at{}, chat_at{};
    while (chat_at == Clock::time_point{}) {
      auto event = pair.viewer->next_event(5s);
      if (!event || !event->is<link::LinkEvent::Received>()) {
        state.SkipWithError("link ended");
        return;
      }
      const auto& m = event->as<link::LinkEvent::Received>()->message;
      if (m.is<tavrik_proto::session::Incoming::Video>()) video_at = Clock::now();
      if (m.is<tavrik_proto::session::Incoming::Control>()) chat_at = Clock::now();
    }
    if (video_at == Clock::time_point{}) video_at = chat_at;  // the chat overtook the picture
    behind_us += std::chrono::duration<double, std::micro>(chat_at - video_at).count();
    total_us += std::chrono::duration<double, std::micro>(chat_at - queued).count();
  }
  state.counters["after_picture_us"] = behind_us / static_cast<double>(state.iterations());
  state.counters["queued_to_arrival_us"] = total_us / static_cast<double>(state.iterations());
}

void BM_InputFrames(benchmark::State& state) {
  auto pair = link_pair();
  namespace input = tavrik_pal::input;
  input::InputMessage move = input::InputMessage::Event{
      input::InputEvent{input::InputEvent::PointerMove{input::PointerPosition{input::PointerPosition::Absolute{1, 2}}}}};
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop) {
      auto event = pair.host->next_event(50ms);
      if (event && event->is<link::LinkEvent::Received>()) ++received;
    }
  });
  auto start = Clock::now();
  std::uint64_t sent = 0;
  for (auto _ : state) {
    if (!pair.viewer->send(std::move(*tavrik_proto::session::frame_input(move)))) state.SkipWithError("send failed");
    ++sent;
  }
  while (received.load() + pair.viewer->stats().dropped.load() < sent) std::this_thread::yield();
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["frames/s"] = static_cast<double>(received.load()) / wall;
  state.counters["dropped"] = static_cast<double>(pair.viewer->stats().dropped.load());
  stop = true;
  consumer.join();
}

}  // namespace

BENCHMARK(BM_SealCeiling)->MinTime(0.5);
BENCHMARK(BM_SecureWriterNoSocket)->Arg(1 << 20)->Arg(16 << 20)->MinTime(0.5);
BENCHMARK(BM_SecureReaderNoSocket)->Arg(1 << 20)->Arg(16 << 20)->MinTime(0.5);
BENCHMARK(BM_TcpLoopback)->Arg(1 << 20)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SecureTransport)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_SshTunnel, aes128_gcm, std::string("aes128-gcm@openssh.com"))
    ->Arg(1 << 20)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_SshTunnel, chacha20_poly1305, std::string("chacha20-poly1305@openssh.com"))
    ->Arg(1 << 20)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_LinkVideo)->Arg(1 << 20)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ControlBehindLargeFrame)->UseRealTime()->Iterations(20);
BENCHMARK(BM_InputFrames)->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
