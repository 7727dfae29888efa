// Load and abuse figures for tavrik-relay, all on 127.0.0.1:
//   1. pairings per second and Request→GoAhead latency with 1, 10, 100 and 1000 concurrent viewers
//   2. bulk throughput through the splice for 1, 16 and 64 pairs both ways, next to socat
//   3. a 64-byte ping-pong round trip through the relay next to direct TCP and socat
//   4. 2000 idle pairs: the relay's memory, threads and descriptors, and their return to baseline
//   5. 1000 clients trickling their first message while pairings are measured
//   6. out of descriptors: the relay's processor time and log lines while its backlog waits (it
//      pauses between failed accepts: a loop that retried at once would keep a core busy)
// Every phase is bounded in count and time; a watchdog ends the whole run after ten minutes.
//
// Usage: relay_load [--seconds N] [--only pairings|bulk|rtt|idle|slowloris|fds]
//   N: length of each measuring window in seconds, default 3

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "load_support.hpp"
#include "tavrik-relay/program.hpp"

namespace relay_load {
namespace {

using tavrik_relay::Kind;
using Millis = std::chrono::milliseconds;

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one, five;
  f >> one >> five;
  return one + " " + five;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double micros_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// ---- the relay under test ----

class Relay {
 public:
  // Starts the relay on port 0 so the kernel picks a free port, then blocks up to five seconds
  // until on_out has parsed the "listening on" line and set port_; the whole run exits if that
  // never arrives. The stderr callback counts every line but keeps only the first 20. child_ is
  // declared last, so it is destroyed first, before the mutex, condition variable and containers
  // its callbacks touch.
  explicit Relay(bool quiet, std::optional<rlim_t> open_files = std::nullopt) {
    std::vector<std::string> args = {TAVRIK_RELAY_BIN, "--bind", "127.0.0.1:0"};
    if (quiet) args.push_back("--quiet");
    child_ = std::make_unique<Child>(
        args, [this](const std::string& line) { on_out(line); },
        [this](const std::string& line) {
          err_lines_.fetch_add(1);
          std::lock_guard lock(mutex_);
          if (err_.size() < 20) err_.push_back(line);
        },
        open_files);
    std::unique_lock lock(mutex_);
    // port_ stays 0 until a listening line is parsed, so a nonzero port is the sign that the relay
    // has started.
    if (!changed_.wait_for(lock, 5s, [&] { return port_ != 0; })) {
      std::fprintf(stderr, "relay_load: the relay did not start\n");
      std::exit(1);
    }
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  long err_lines() const { return err_lines_.load(); }
  long out_lines() const { return out_lines_.load(); }
  // Gives a copy taken under the lock, holding at most the first 20 stderr lines.
  std::vector<std::string> err() {
    std::lock_guard lock(mutex_);
    return err_;
  }
  // The "ended" lines so far: viewer address → kilobytes carried.
  std::map<std::string, std::uint64_t> ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // Waits until `count` sessions have ended in all.
  bool wait_ended(std::size_t count, Millis limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_.size() >= count; });
  }

 private:
  void on_out(const std::string& line) {
    out_lines_.fetch_add(1);
    // "  listening on           127.0.0.1:{port}" and "  {peer} <-> {key} ended after {s}s, {kb} KB carried"
    if (line.starts_with("  listening on")) {
      std::lock_guard lock(mutex_);
      port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    } else if (auto at = line.find(" ended after "); at != std::string::npos && line.ends_with(" KB carried")) {
      const auto comma = line.rfind(", ");
      std::lock_guard lock(mutex_);
      ended_[line.substr(2, line.find(' ', 2) - 2)] = std::stoull(line.substr(comma + 2));
    } else {
      // Any other line returns before notifying, so waiters wake only on a port or an end record.
      return;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint16_t port_ = 0;
  std::map<std::string, std::uint64_t> ended_;
  std::vector<std::string> err_;
  // Atomic so that err_lines() and out_lines() can read them without the mutex.
  std::atomic<long> out_lines_{0}, err_lines_{0};
  std::unique_ptr<Child> child_;
};

// ---- 1. pairings ----

struct PairingFigures {
  int viewers = 0;
  double seconds = 0;
  long done = 0, busy = 0, failed = 0;
  double p50_us = 0, p99_us = 0;
  double relay_cpu_s = 0;
  // A zero-length window gives a rate of 0 rather than a division by zero.
  double rate() const { return seconds > 0 ? static_cast<double>(done) / seconds : 0; }
};

// A fake host: answers each Wanted with an Accept on a new connection, echoes 1 KiB, waits for the end.
void fake_host(int control, RoutingKey key, std::uint16_t port) {
  std::vector<std::uint8_t> buf(1024);
  for (;;) {
    auto ticket = read_wanted(control, 3600s);
    if (!ticket) return;
    Fd s = dial(port);
    if (!s || !send_message(s.get(), Kind::Accept, key, *ticket) || read_status(s.get()) != 0) continue;
    if (!recv_span(s.get(), buf)) continue;
    send_span(s.get(), buf);
    until_end(s.get());
  }
}

// Each of the m fake hosts registers its own key key_base+i, and viewer i loops on that key alone.
// Callers pass different key bases so that runs on the same relay never share a key.
PairingFigures measure_pairings(Relay& relay, int m, Millis window, std::uint32_t key_base) {
  PairingFigures f;
  f.viewers = m;
  std::vector<Fd> controls;
  for (int i = 0; i < m; ++i) {
    controls.push_back(dial(relay.port()));
    if (!send_message(controls.back().get(), Kind::Register, key_for(key_base + i)) ||
        read_status(controls.back().get()) != 0) {
      std::fprintf(stderr, "relay_load: a fake host could not sign in\n");
      std::exit(1);
    }
  }
  Crew hosts;
  for (int i = 0; i < m; ++i) {
    hosts.start([control = controls[i].get(), key = key_for(key_base + i), port = relay.port()] {
      fake_host(control, key, port);
    });
  }
  std::this_thread::sleep_for(50ms);  // the last sign-in is recorded just after its answer

  struct Tally {
    std::vector<double> latency;
    long done = 0, busy = 0, failed = 0;
  };
  // One tally per viewer thread, so the threads never share counters; they are merged only after
  // the window has ended.
  std::vector<Tally> tallies(static_cast<std::size_t>(m));
  const double cpu0 = proc_figures(relay.pid()).cpu_s;
  const auto start = Clock::now();
  // A viewer checks the deadline only at the top of its loop, so a pairing started just before it
  // still runs to the end. f.seconds is taken after the viewers' block closes, so it includes that
  // overrun.
  const auto deadline = start + window;
  {
    Crew viewers;
    for (int i = 0; i < m; ++i) {
      viewers.start([&, i, key = key_for(key_base + i)] {
        Tally& t = tallies[static_cast<std::size_t>(i)];
        std::vector<std::uint8_t> payload(1024), echo(1024);
        // Byte j of viewer i is (i + j) mod 256, so an echo that came from another viewer's
        // session fails the comparison.
        for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<std::uint8_t>(i + j);
        while (Clock::now() < deadline) {
          Fd v = dial(relay.port());
          if (!v) {
            ++t.failed;
            std::this_thread::sleep_for(1ms);
            continue;
          }
          // Latency runs from just before the Request to the status answer and leaves the dial
          // out.
          const auto asked = Clock::now();
          send_message(v.get(), Kind::Request, key);
          const int status = read_status(v.get());
          // A busy answer is retried at once on a new connection, and it adds no latency sample.
          if (status == 2) {  // the previous session's end is still being recorded
            ++t.busy;
            continue;
          }
          if (status != 0) {
            ++t.failed;
            continue;
          }
          // Only status 0 adds a sample, so busy and failed attempts never enter the percentiles.
          t.latency.push_back(micros_since(asked));
          if (!send_span(v.get(), payload) || !recv_span(v.get(), echo) || echo != payload) {
            ++t.failed;
            continue;
          }
          ::shutdown(v.get(), SHUT_WR);
          until_end(v.get());
          ++t.done;
        }
      });
    }
  }
  f.seconds = seconds_since(start);
  f.relay_cpu_s = proc_figures(relay.pid()).cpu_s - cpu0;
  // Makes each fake host's read_wanted fail so that hosts.join() returns. The control Fds stay
  // owned here until after the join.
  for (auto& c : controls) ::shutdown(c.get(), SHUT_RDWR);
  hosts.join();

  std::vector<double> all;
  for (auto& t : tallies) {
    all.insert(all.end(), t.latency.begin(), t.latency.end());
    f.done += t.done;
    f.busy += t.busy;
    f.failed += t.failed;
  }
  f.p50_us = percentile(all, 50);
  f.p99_us = percentile(all, 99);
  return f;
}

// CPU share is relay CPU seconds over wall seconds: 1.5 s in a 3 s window prints 50%. A
// multithreaded relay can go past 100%.
void print_pairings(const char* label, const PairingFigures& f) {
  std::printf("  %-22s %5d viewers  %8.0f pairings/s  p50 %7.0f us  p99 %8.0f us  relay cpu %4.0f%%  (%ld done, %ld busy retries, %ld failed)\n",
              label, f.viewers, f.rate(), f.p50_us, f.p99_us, 100.0 * f.relay_cpu_s / f.seconds, f.done, f.busy, f.failed);
  std::fflush(stdout);
}

// ---- pairs held open ----

struct Pair {
  // control is the host's registration connection, kept open so that the key stays signed in.
  Fd viewer, host, control;
};

Fd sign_in(std::uint16_t port, const RoutingKey& key) {
  Fd control = dial(port);
  // Any failure gives an empty Fd instead of a half-registered connection.
  if (!control || !send_message(control.get(), Kind::Register, key) || read_status(control.get()) != 0) return Fd();
  return control;
}

// Asks for a signed-in host and dials back for it: both ends joined through the relay.
std::optional<Pair> join(std::uint16_t port, const RoutingKey& key, Fd control) {
  Pair p;
  p.control = std::move(control);
  for (int attempt = 0; attempt < 50; ++attempt) {
    p.viewer = dial(port);
    if (!p.viewer || !send_message(p.viewer.get(), Kind::Request, key)) return std::nullopt;
    pollfd ready[2] = {{p.control.get(), POLLIN, 0}, {p.viewer.get(), POLLIN, 0}};
    if (::poll(ready, 2, 10'000) <= 0) return std::nullopt;
    // Only the control side's readiness is checked: a viewer that became readable with no Wanted
    // was answered without a host.
    if (ready[0].revents == 0) {  // answered before the sign-in was recorded: ask again
      std::this_thread::sleep_for(1ms);
      continue;
    }
    // The ticket from the Wanted is what the Accept below must carry for the relay to join this
    // host to the waiting viewer.
    auto ticket = read_wanted(p.control.get());
    if (!ticket) return std::nullopt;
    p.host = dial(port);
    if (!p.host || !send_message(p.host.get(), Kind::Accept, key, *ticket) || read_status(p.host.get()) != 0 ||
        read_status(p.viewer.get()) != 0) {
      return std::nullopt;
    }
    // A viewer opens its session at once (the relay ends a pair whose viewer stays silent); the
    // host takes the opening, so what a phase sends next is all that arrives.
    std::uint8_t opening[9] = {'T', 'V', 'R', 'I', 'K', 'S', 'E', 'C', 1}, got[9];
    if (!send_span(p.viewer.get(), opening) || !recv_span(p.host.get(), got, 5s)) return std::nullopt;
    return p;
  }
  // Reached only when all 50 attempts were answered before the registration was recorded.
  return std::nullopt;
}

// Signs `count` hosts in first, then joins a viewer to each.
std::vector<Pair> relay_pairs(std::uint16_t port, int count, std::uint32_t key_base) {
  std::vector<Fd> controls;
  for (int i = 0; i < count; ++i) controls.push_back(sign_in(port, key_for(key_base + static_cast<std::uint32_t>(i))));
  std::vector<Pair> pairs;
  for (int i = 0; i < count; ++i) {
    auto p = join(port, key_for(key_base + static_cast<std::uint32_t>(i)), std::move(controls[static_cast<std::size_t>(i)]));
    if (!p) {
      std::fprintf(stderr, "relay_load: pairing %d failed\n", i);
      break;
    }
    pairs.push_back(std::move(*p));
  }
  return pairs;
}

// ---- 2. bulk throughput ----

constexpr std::size_t kPeriod = 256 * 1024;
// Senders write in kChunk units, and receivers read into a buffer of the same size.
constexpr std::size_t kChunk = 64 * 1024;

// A stream that repeats every kPeriod bytes, different for every pair and direction.
std::vector<std::uint8_t> stream_pattern(std::uint64_t seed) {
  // The first kChunk bytes are repeated after the period, so a send of kChunk from any offset
  // below kPeriod stays inside the buffer: 250 KiB + 64 KiB ends at 314 KiB, within 320 KiB.
  std::vector<std::uint8_t> p(kPeriod + kChunk);
  // An xorshift generator (shifts 13, 7, 17) keeps only the low byte of each step. A different
  // seed gives each pair and direction its own stream.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < kPeriod; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p[i] = static_cast<std::uint8_t>(x);
  }
  std::copy_n(p.begin(), kChunk, p.begin() + kPeriod);
  return p;
}

struct BulkFigures {
  int pairs = 0;
  double gbit_s = 0;
  // For example, 6 CPU seconds spent while 30 Gbit crossed gives 0.2.
  double cpu_per_gbit = 0;  // processor seconds of the relaying process(es) per Gbit carried
  bool intact = true;
  // These totals count the whole run, warm-up and shutdown included, not only the window, which
  // matches the relay's per-session count.
  std::vector<std::uint64_t> per_pair_bytes;  // both directions
};

// Processor seconds of a process and its direct children (socat forks one per connection).
double tree_cpu(pid_t pid) {
  double total = proc_figures(pid).cpu_s;
  std::ifstream c("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; c >> child;) total += proc_figures(child).cpu_s;
  return total;
}

// Starts a sender thread and a receiver thread for each direction of each pair, 4n threads in all.
// Direction dir of pair i uses pattern 2i+dir on both ends, so a receiver can check every byte
// against what its sender wrote.
BulkFigures bulk(std::vector<std::pair<int, int>> ends, pid_t relaying, Millis window) {
  BulkFigures f;
  f.pairs = static_cast<int>(ends.size());
  const std::size_t n = ends.size();
  std::vector<std::vector<std::uint8_t>> patterns;
  for (std::size_t i = 0; i < 2 * n; ++i) patterns.push_back(stream_pattern(i + 1));
  std::vector<std::atomic<std::uint64_t>> received(2 * n);
  std::atomic<bool> stop{false}, broken{false};
  Crew crew;
  for (std::size_t i = 0; i < n; ++i) {
    for (int dir = 0; dir < 2; ++dir) {
      const int from = dir == 0 ? ends[i].first : ends[i].second;
      const int to = dir == 0 ? ends[i].second : ends[i].first;
      const auto* pattern = patterns[2 * i + static_cast<std::size_t>(dir)].data();
      auto* count = &received[2 * i + static_cast<std::size_t>(dir)];
      // A partial send advances the offset by the bytes actually taken, and the modulo keeps it
      // within the period. On stop or an error, the write half is shut down so that the matching
      // receiver reads end of stream after the data in flight.
      crew.start([from, pattern, &stop] {
        std::size_t off = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          ssize_t sent = ::send(from, pattern + off, kChunk, MSG_NOSIGNAL);
          if (sent <= 0) break;
          off = (off + static_cast<std::size_t>(sent)) % kPeriod;
        }
        ::shutdown(from, SHUT_WR);
      });
      // Runs until recv gives 0 or an error. A mismatch sets the shared broken flag but does not
      // stop the reading, so the byte counts stay complete.
      crew.start([to, pattern, count, &broken] {
        std::vector<std::uint8_t> buf(kChunk);
        std::size_t off = 0;
        std::uint64_t total = 0;
        for (;;) {
          ssize_t got = ::recv(to, buf.data(), buf.size(), 0);
          if (got <= 0) break;
          // Compare piecewise where the stream wraps round its period.
          std::size_t done = 0;
          while (done < static_cast<std::size_t>(got)) {
            // One recv can cross the period's end. With off at 250 KiB and 64 KiB received, the
            // first piece is 6 KiB, off wraps to 0, and the remaining 58 KiB are checked from the
            // pattern's start.
            std::size_t piece = std::min(static_cast<std::size_t>(got) - done, kPeriod - off);
            if (std::memcmp(buf.data() + done, pattern + off, piece) != 0) broken = true;
            done += piece;
            off = (off + piece) % kPeriod;
          }
          total += static_cast<std::uint64_t>(got);
          count->store(total, std::memory_order_relaxed);
        }
      });
    }
  }
  auto sum = [&] {
    std::uint64_t s = 0;
    for (auto& r : received) s += r.load(std::memory_order_relaxed);
    return s;
  };
  std::this_thread::sleep_for(500ms);  // past slow start and buffer growth
  // Bytes and CPU are sampled after the warm-up and again after the window, so only the window's
  // difference counts.
  const std::uint64_t bytes0 = sum();
  const double cpu0 = tree_cpu(relaying);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  const std::uint64_t bytes1 = sum();
  const double cpu1 = tree_cpu(relaying);
  const double seconds = seconds_since(t0);
  // Senders see the flag on their next loop and shut down their write halves, which lets every
  // receiver reach end of stream so that the crew can be joined.
  stop = true;
  crew.join();
  // Bytes times 8 over 1e9: 3.75e9 bytes in a 3 s window is 30 Gbit, printed as 10 Gbit/s.
  const double gbit = static_cast<double>(bytes1 - bytes0) * 8 / 1e9;
  f.gbit_s = gbit / seconds;
  // Reports 0 when nothing was carried instead of dividing by zero.
  f.cpu_per_gbit = gbit > 0 ? (cpu1 - cpu0) / gbit : 0;
  f.intact = !broken;
  for (std::size_t i = 0; i < n; ++i) f.per_pair_bytes.push_back(received[2 * i].load() + received[2 * i + 1].load());
  return f;
}

void print_bulk(const char* label, const BulkFigures& f, const char* extra = "") {
  std::printf("  %-28s %3d pairs  %7.2f Gbit/s  (%6.3f per pair)  %5.2f cpu-s per Gbit  %s%s\n", label, f.pairs, f.gbit_s,
              f.gbit_s / f.pairs, f.cpu_per_gbit, f.intact ? "intact" : "CORRUPTED", extra);
  std::fflush(stdout);
}

// Uses a fresh relay for each pair count. After the bulk run it closes every pair and checks the
// relay's "ended" records against the bytes that actually arrived.
BulkFigures bulk_through_relay(int pairs, Millis window, std::uint32_t key_base) {
  Relay relay(false);
  std::vector<Pair> held = relay_pairs(relay.port(), pairs, key_base);
  // relay_pairs has already printed which pairing failed.
  if (held.size() != static_cast<std::size_t>(pairs)) std::exit(1);
  std::vector<std::pair<int, int>> ends;
  for (auto& p : held) ends.emplace_back(p.viewer.get(), p.host.get());
  BulkFigures f = bulk(ends, relay.pid(), window);
  std::vector<std::string> names;
  for (auto& p : held) {
    // The viewer's local address is the peer address the relay writes in its end record. It is
    // read while the socket is still open, since held.clear() below closes it.
    auto local = tavrik_base::SocketAddress::local_of(p.viewer.get());
    names.push_back(local ? local->text() : "?");
  }
  held.clear();
  // The relay's own count of what each pair carried must match what arrived.
  bool counted = relay.wait_ended(static_cast<std::size_t>(pairs), 10s);
  auto ended = relay.ended();
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto it = ended.find(names[i]);
    // Bytes are divided by 1024 with truncation: 1,049,000 bytes compare as 1024 KB.
    counted = counted && it != ended.end() && it->second == f.per_pair_bytes[i] / 1024;
  }
  print_bulk("tavrik-relay", f, counted ? ", KB carried matches" : ", KB carried DIFFERS");
  return f;
}

// A free loopback port for socat to listen on.
std::uint16_t free_port() {
  Fd s = listen_any();
  return local_port(s.get());
}

// sink is the listener that socat forwards each accepted connection to; port is where socat
// listens.
struct Socat {
  std::unique_ptr<Child> child;
  Fd sink;
  std::uint16_t port = 0;
};

// Extra options go before the two addresses. fork makes socat serve each connection in a child
// process, and backlog=1024 lets the many-pair runs connect at once. Probes every 5 ms, up to 500
// times (2.5 s), until a connection goes through.
Socat start_socat(std::vector<std::string> options) {
  Socat s;
  s.sink = listen_any();
  s.port = free_port();
  std::vector<std::string> args = {"socat"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("TCP-LISTEN:" + std::to_string(s.port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=1024");
  args.push_back("TCP:127.0.0.1:" + std::to_string(local_port(s.sink.get())));
  s.child = std::make_unique<Child>(args, nullptr, nullptr);
  for (int i = 0; i < 500; ++i) {  // until it listens (a probe connection is carried to the sink)
    Fd probe = dial(s.port);
    if (probe) {
      // Taking the probe's far end off the sink keeps a later accept from returning it in place of
      // a measured connection.
      Fd far = accept_within(s.sink.get(), 2000ms);
      return s;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::fprintf(stderr, "relay_load: socat did not start\n");
  std::exit(1);
}

BulkFigures bulk_through_socat(int pairs, Millis window, std::vector<std::string> options, const char* label) {
  Socat socat = start_socat(std::move(options));
  std::vector<std::pair<Fd, Fd>> held;
  std::vector<std::pair<int, int>> ends;
  // Each dial is followed at once by its accept, so viewer i and host i are the two ends of the
  // same socat connection.
  for (int i = 0; i < pairs; ++i) {
    Fd v = dial(socat.port);
    Fd h = accept_within(socat.sink.get(), 5000ms);
    if (!v || !h) {
      std::fprintf(stderr, "relay_load: socat did not connect\n");
      std::exit(1);
    }
    ends.emplace_back(v.get(), h.get());
    held.emplace_back(std::move(v), std::move(h));
  }
  // The CPU counted is socat's and its forked children's, through tree_cpu.
  BulkFigures f = bulk(ends, socat.child->pid(), window);
  print_bulk(label, f);
  return f;
}

// ---- 3. ping-pong ----

struct RoundTrip {
  double p50_us = 0, p99_us = 0;
};

// `a` sends 64 bytes (in one write, or as two of 32), `b` echoes them once all 64 have arrived.
RoundTrip ping_pong(int a, int b, int rounds, bool split) {
  Crew echo;
  echo.start([b] {
    std::uint8_t m[64];
    while (recv_span(b, m, 10s)) {
      if (!send_span(b, m)) break;
    }
  });
  std::vector<double> times;
  std::uint8_t m[64], back[64];
  for (int i = 0; i < 64; ++i) m[i] = static_cast<std::uint8_t>(i);
  for (int r = 0; r < rounds; ++r) {
    const auto t = Clock::now();
    // Two 32-byte writes per round show any delay that splitting a message adds on each path.
    if (split) {
      send_span(a, {m, 32});
      send_span(a, {m + 32, 32});
    } else {
      send_span(a, m);
    }
    if (!recv_span(a, back, 5s)) break;
    times.push_back(micros_since(t));
  }
  ::shutdown(a, SHUT_WR);
  echo.join();
  return {percentile(times, 50), percentile(times, 99)};
}

void print_rtt(const char* label, RoundTrip one, RoundTrip split) {
  std::printf("  %-26s one write: p50 %6.1f us  p99 %7.1f us    two writes of 32: p50 %6.1f us  p99 %7.1f us\n", label,
              one.p50_us, one.p99_us, split.p50_us, split.p99_us);
  std::fflush(stdout);
}

// Each path gets two fresh connections, one for single writes and one for split writes, because
// ping_pong shuts down the write half of the connection it was given.
void round_trips(int rounds) {
  std::printf("\n64-byte ping-pong, %d round trips each\n", rounds);
  {
    Fd listener = listen_any();
    Fd a = dial(local_port(listener.get()));
    Fd b = accept_within(listener.get(), 2000ms);
    auto one = ping_pong(a.get(), b.get(), rounds, false);
    Fd a2 = dial(local_port(listener.get()));
    Fd b2 = accept_within(listener.get(), 2000ms);
    print_rtt("direct TCP", one, ping_pong(a2.get(), b2.get(), rounds, true));
  }
  {
    Relay relay(true);
    // Two pairs, one for each write mode.
    auto pairs = relay_pairs(relay.port(), 2, 900);
    if (pairs.size() != 2) std::exit(1);
    auto one = ping_pong(pairs[0].viewer.get(), pairs[0].host.get(), rounds, false);
    print_rtt("through tavrik-relay", one, ping_pong(pairs[1].viewer.get(), pairs[1].host.get(), rounds, true));
  }
  {
    Socat socat = start_socat({});
    Fd a = dial(socat.port), b = accept_within(socat.sink.get(), 5000ms);
    auto one = ping_pong(a.get(), b.get(), rounds, false);
    Fd a2 = dial(socat.port), b2 = accept_within(socat.sink.get(), 5000ms);
    print_rtt("through socat (defaults)", one, ping_pong(a2.get(), b2.get(), rounds, true));
  }
}

// ---- 4. idle pairs ----

void idle_pairs(int count) {
  std::printf("\n%d idle pairs held (relay --quiet)\n", count);
  Relay relay(true);
  // Gives the freshly started relay a moment before the baseline is read.
  std::this_thread::sleep_for(100ms);
  const ProcFigures base = proc_figures(relay.pid());
  const auto t0 = Clock::now();
  std::vector<Pair> pairs = relay_pairs(relay.port(), count, 100'000);
  const double setup_s = seconds_since(t0);
  // Like a session's keepalives: 100 bytes each way on every pair.
  bool all_carried = true;
  std::uint8_t ping[100], got[100];
  for (int i = 0; i < 100; ++i) ping[i] = static_cast<std::uint8_t>(i * 3);
  for (auto& p : pairs) {
    // && stops at the first failed step, so a send that fails skips its read, and one failure
    // clears all_carried for good.
    all_carried &= send_span(p.viewer.get(), ping) && recv_span(p.host.get(), got, 5s) && std::equal(ping, ping + 100, got);
    all_carried &= send_span(p.host.get(), ping) && recv_span(p.viewer.get(), got, 5s) && std::equal(ping, ping + 100, got);
  }
  const ProcFigures held = proc_figures(relay.pid());
  const double n = static_cast<double>(pairs.size());
  std::printf("  baseline       rss %7.1f MiB  threads %5ld  fds %6ld\n", base.rss_mib, base.threads, base.fds);
  std::printf("  %5zu pairs    rss %7.1f MiB  threads %5ld  fds %6ld   (set up in %.2f s; 100 bytes each way %s)\n",
              pairs.size(), held.rss_mib, held.threads, held.fds, setup_s, all_carried ? "carried" : "NOT carried");
  std::printf("  per pair       rss %7.1f KiB  threads %5.2f  fds %6.2f   (a pair includes its host's control channel)\n",
              (held.rss_mib - base.rss_mib) * 1024 / n, static_cast<double>(held.threads - base.threads) / n,
              static_cast<double>(held.fds - base.fds) / n);
  // Closes every pair's three sockets. The relay is then polled every 50 ms for up to 20 s until
  // its thread and descriptor counts equal the baseline; resident memory is not required to
  // return.
  pairs.clear();
  const auto t1 = Clock::now();
  ProcFigures after = proc_figures(relay.pid());
  while ((after.threads != base.threads || after.fds != base.fds) && seconds_since(t1) < 20) {
    std::this_thread::sleep_for(50ms);
    after = proc_figures(relay.pid());
  }
  std::printf("  clients gone   rss %7.1f MiB  threads %5ld  fds %6ld   (%s after %.2f s)\n", after.rss_mib, after.threads,
              after.fds,
              after.threads == base.threads && after.fds == base.fds ? "back to baseline" : "NOT back to baseline",
              seconds_since(t1));
  // Every machine left idle: a new pairing on a key used above goes through.
  auto again = relay_pairs(relay.port(), 1, 100'000);
  std::printf("  a new pairing afterwards: %s\n", again.size() == 1 ? "joined" : "FAILED");
  std::fflush(stdout);
}

// ---- 5. trickling first messages ----

void slowloris(int tricklers, Millis window, const PairingFigures& unloaded10, const PairingFigures& unloaded100) {
  std::printf("\n%d clients trickling their first message (one byte a second) during pairings\n", tricklers);
  Relay relay(false);
  std::atomic<bool> stop{false};
  std::vector<double> held_for;
  std::mutex held_mutex;
  Crew trickle;
  trickle.start([&] {
    struct Slow {
      Fd fd;
      Clock::time_point opened;
    };
    std::vector<Slow> slow;
    for (int i = 0; i < tricklers; ++i) {
      Fd fd = dial(relay.port());
      if (!fd) continue;
      send_span(fd.get(), std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("T"), 1));
      slow.push_back({std::move(fd), Clock::now()});
    }
    while (!stop) {
      for (int tick = 0; tick < 20 && !stop; ++tick) {
        std::vector<pollfd> ready;
        // A closed slot is polled as -1, which poll ignores, so ready[i] still lines up with
        // slow[i].
        for (auto& s : slow) ready.push_back({s.fd ? s.fd.get() : -1, POLLIN, 0});
        ::poll(ready.data(), ready.size(), 50);
        for (std::size_t i = 0; i < slow.size(); ++i) {
          if (slow[i].fd && ready[i].revents != 0) {
            std::lock_guard lock(held_mutex);
            held_for.push_back(seconds_since(slow[i].opened));
            slow[i].fd.reset();
          }
        }
      }
      for (auto& s : slow) {
        if (s.fd) ::send(s.fd.get(), "V", 1, MSG_NOSIGNAL);
      }
    }
  });
  // Lets the tricklers connect before the pairings are measured.
  std::this_thread::sleep_for(1000ms);
  const auto p10 = measure_pairings(relay, 10, window, 200'000);
  print_pairings("with tricklers", p10);
  const auto p100 = measure_pairings(relay, 100, window, 210'000);
  print_pairings("with tricklers", p100);
  // Ratios above 1 for p99 or below 1 for rate show what the tricklers cost.
  std::printf("  against unloaded: %.2fx and %.2fx the rate, %.2fx and %.2fx the p99\n", p10.rate() / unloaded10.rate(),
              p100.rate() / unloaded100.rate(), p10.p99_us / unloaded10.p99_us, p100.p99_us / unloaded100.p99_us);
  // Hold on until the relay's 10-second limit for a whole first message has passed for all of them.
  const auto until = Clock::now() + 12s;
  for (;;) {
    {
      std::lock_guard lock(held_mutex);
      // Stops when every trickler has been closed or 12 s have passed.
      if (held_for.size() >= static_cast<std::size_t>(tricklers) || Clock::now() >= until) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  trickle.join();
  std::printf("  closed by the relay: %zu of %d, held %.1f s (median), %.1f s (max)\n", held_for.size(), tricklers,
              percentile(held_for, 50), percentile(held_for, 100));
  std::fflush(stdout);
}

// ---- 6. out of descriptors ----

void out_of_descriptors() {
  const rlim_t limit = 256;
  std::printf("\nout of descriptors: relay with an open-file limit of %d, 400 silent connections\n", static_cast<int>(limit));
  Relay relay(true, limit);
  // Connections started without waiting for them: those beyond the backlog stay in the kernel's retries.
  std::vector<Fd> flood;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(relay.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 400; ++i) {
    // Nonblocking sockets let each connect return at once, so all 400 are started without waiting
    // to be accepted.
    flood.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(flood.back().get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Gives the relay time to use up its descriptors before measuring starts.
  std::this_thread::sleep_for(300ms);
  const double cpu0 = proc_figures(relay.pid()).cpu_s;
  const long lines0 = relay.err_lines();
  std::this_thread::sleep_for(2000ms);
  const ProcFigures during = proc_figures(relay.pid());
  std::printf("  while exhausted: relay cpu %.3f s in 2 s (%.1f%% of a core), %ld stderr lines in 2 s (%ld in all), "
              "fds %ld\n",
              during.cpu_s - cpu0, 100.0 * (during.cpu_s - cpu0) / 2.0, relay.err_lines() - lines0, relay.err_lines(),
              during.fds);
  flood.clear();
  const auto t0 = Clock::now();
  bool served = false;
  while (!served && seconds_since(t0) < 10) {
    Fd c = dial(relay.port());
    // No host signs in on this relay, so the answer expected within one second is status 1, not 0;
    // getting it shows that a fresh connection was read and answered.
    served = c && send_message(c.get(), Kind::Request, key_for(1)) && read_status(c.get(), 1000ms) == 1;
  }
  std::printf("  after the flood left: %s in %.2f s\n", served ? "serving again" : "NOT serving", seconds_since(t0));
  // At most the first 20 stderr lines, as the Relay keeps them.
  for (auto& line : relay.err()) std::printf("    stderr: %s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace
}  // namespace relay_load

// Unknown arguments are ignored. An --only value that names no phase runs nothing but the header
// and the closing line.
int main(int argc, char** argv) {
  using namespace relay_load;
  long window_s = 3;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    // A non-numeric or zero value reads as 0 and is raised to 1.
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) window_s = std::max(1L, std::atol(argv[++i]));
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
  }
  auto phase = [&](const char* name) { return only.empty() || only == name; };
  const Millis window(window_s * 1000);
  ::signal(SIGPIPE, SIG_IGN);
  ::alarm(600);  // the whole run is bounded whatever happens
  // The open-file limit is read back afterwards so that the header prints the limit actually in
  // force.
  tavrik_relay::raise_file_limit();
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Other work on the machine shows in every figure below, so its load is printed with them.
  std::printf("tavrik-relay under load, 127.0.0.1 only; %ld cores, open-file limit %llu, window %ld s, load average %s\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), static_cast<unsigned long long>(files.rlim_cur), window_s,
              load_average().c_str());

  // Filled by the first block, and used by the slowloris phase for its comparison, which is why
  // that block also runs under --only slowloris.
  std::map<int, PairingFigures> unloaded;
  if (phase("pairings") || phase("slowloris")) {
  std::printf("\npairings: viewers loop Request → GoAhead → 1 KiB echo → close, against as many fake hosts\n");
  {
    Relay relay(false);
    for (int m : {1, 10, 100, 1000}) {
      // The key bases m * 10,000 give each run a range of m keys of its own: 10,000, 100,000,
      // 1,000,000 and 10,000,000.
      unloaded[m] = measure_pairings(relay, m, window, static_cast<std::uint32_t>(m) * 10'000);
      print_pairings("relay logging", unloaded[m]);
    }
    std::printf("  (%ld log lines read from the relay's standard output)\n", relay.out_lines());
  }
  if (phase("pairings")) {
    Relay relay(true);
    for (int m : {100, 1000}) {
      // The quiet runs add 5,000 to their key base, which keeps them off the logged runs' keys.
      print_pairings("relay --quiet", measure_pairings(relay, m, window, static_cast<std::uint32_t>(m) * 10'000 + 5000));
    }
  }
  }

  if (phase("bulk")) {
    std::printf("\nbulk both ways through the splice (data checked byte for byte)\n");
    for (int pairs : {1, 16, 64}) {
      // Each pair count gets its own relay, and its key range starts at 300,000 + pairs × 100.
      bulk_through_relay(pairs, window, 300'000 + static_cast<std::uint32_t>(pairs) * 100);
      bulk_through_socat(pairs, window, {}, "socat (default 8 KiB buffer)");
      bulk_through_socat(pairs, window, {"-b", "65536"}, "socat -b 65536");
    }
  }
  if (phase("rtt")) round_trips(20'000);
  if (phase("idle")) idle_pairs(2000);
  if (phase("slowloris")) slowloris(1000, window, unloaded[10], unloaded[100]);
  if (phase("fds")) out_of_descriptors();
  std::printf("\ndone; load average %s\n", load_average().c_str());
  return 0;
}
