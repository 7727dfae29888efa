// Port forwarding as a user gets it, next to what users compare it with. The real programs run as
// processes: `tavrik host --password ... --yes --no-relays` and `tavrik connect ... --seconds 0
// --tunnel L:127.0.0.1:R`, beside a throwaway sshd with `ssh -N -L` for each cipher, and the
// target reached directly. Everything runs in a network namespace of the benchmark's own with only
// loopback up, so the host's router and public-address questions reach nothing.
//
// Each path carries the same traffic:
//   forward, reverse   iperf3 for a few seconds each way (Gbit/s received)
//   round trip         1-byte request and answer on one connection: median and 99th percentile
//   set-up             connections a second, each: connect, 1-byte echo, close
// The paths take turns, metric by metric, in an order that rotates each round, so that whatever
// else the machine does weighs on all of them alike; the table gives the medians over the rounds
// and the 1-minute load average while each path was measured.
//
// Usage: tunnel_bench [--rounds N] [--seconds N] [--busy N] [--only NAMES] [--in-process]
//   --rounds N     rounds of every measurement, default 3
//   --seconds N    iperf3 time per direction, default 3
//   --busy N       N processes spinning on the CPU throughout (other work on the machine)
//   --only NAMES   comma-separated among tavrik, ssh, direct, in-process
//   --in-process   also two forwarders over a session inside this process, to see the layers
//   --other-build P  also another build's tavrik program at path P (before and after a change)
// With TUNNEL_BENCH_KEEP set, the scratch folders (the programs' logs) are kept and named.
// Pin it (and so everything it starts) with taskset when the machine runs other things on some
// cores: `taskset -c 2-7 tunnel_bench --busy 2`.

#include <pwd.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "private_network.hpp"
#include "support.hpp"

namespace {

using namespace tunnel_testing;
namespace fs = std::filesystem;

struct Settings {
  int rounds = 3;
  int seconds = 3;
  int busy = 0;
  bool in_process = false;
  std::vector<std::string> only;
  std::string other_build;
};
Settings g;

bool wanted(std::string_view name) {
  if (name == "in-process" && !g.in_process && g.only.empty()) return false;
  return g.only.empty() || std::ranges::find(g.only, name) != g.only.end();
}

std::uint16_t free_port() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

bool wait_listening(std::uint16_t port, std::chrono::seconds limit = 20s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (dial(port, 1s)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Whether something listens on 127.0.0.1:`port`, seen in /proc/net/tcp without connecting: a
// probe that connects to a forward of the iperf3 port reaches the iperf3 server, which is still
// busy with that aborted "test" when the first real one arrives and closes it.
bool listens(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state;
    if (fields >> slot >> address >> remote >> state && address == local && state == "0A") return true;
  }
  return false;
}

bool wait_bound(std::uint16_t port, std::chrono::seconds limit = 20s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (listens(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

// ---- the measurements ----

// iperf3's received rate in Gbit/s, or a negative number when it failed.
double iperf(const std::string& path, std::uint16_t port, bool reverse) {
  const std::string command = "iperf3 -J -c 127.0.0.1 -p " + std::to_string(port) + " -t " +
                              std::to_string(g.seconds) + (reverse ? " -R" : "") + " 2>&1";
  auto json = run(command);
  // The one iperf3 server may still be winding the last test down, whichever path carried it.
  for (int again = 0; again < 5 && json.find("the server is busy") != std::string::npos; ++again) {
    std::this_thread::sleep_for(200ms);
    json = run(command);
  }
  auto at = json.find("\"sum_received\"");
  if (at == std::string::npos) {
    auto error = json.find("\"error\":");
    std::fprintf(stderr, "  iperf3 through %s (port %u) failed: %s\n", path.c_str(), port,
                 error == std::string::npos ? "no result" : json.substr(error, json.find('\n', error) - error).c_str());
    return -1;
  }
  at = json.find("\"bits_per_second\":", at);
  if (at == std::string::npos) return -1;
  return std::strtod(json.c_str() + at + 18, nullptr) / 1e9;
}

struct RoundTrip {
  double median_us = -1, p99_us = -1;
};

RoundTrip round_trip(std::uint16_t port) {
  Fd fd = dial(port, 5s);
  if (!fd) return {};
  std::vector<double> samples;
  std::uint8_t byte = 1;
  for (int i = 0; i < 5200; ++i) {
    auto start = Clock::now();
    if (!write_all(fd.get(), {&byte, 1}) || read_exact(fd.get(), 1).size() != 1) return {};
    if (i >= 200) samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// Connections a second, each carrying a 1-byte echo, for about two seconds (at most 5,000).
double setup_rate(std::uint16_t port) {
  auto start = Clock::now();
  int done = 0;
  while (done < 5000 && Clock::now() - start < 2s) {
    Fd fd = dial(port, 5s);
    std::uint8_t byte = 1;
    if (!fd || !write_all(fd.get(), {&byte, 1}) || read_exact(fd.get(), 1).size() != 1) return -1;
    ++done;
  }
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::erase_if(values, [](double v) { return v < 0; });
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Path {
  explicit Path(std::string name, std::uint16_t iperf_port = 0, std::uint16_t echo_port = 0)
      : name(std::move(name)), iperf_port(iperf_port), echo_port(echo_port) {}
  std::string name;
  std::uint16_t iperf_port, echo_port;
  std::vector<double> forward, reverse, p50, p99, rate, load;
};

enum class Metric { forward, reverse, round_trip, setup };

void measure(Path& path, Metric metric) {
  path.load.push_back(load_average());
  switch (metric) {
    case Metric::forward: path.forward.push_back(iperf(path.name, path.iperf_port, false)); break;
    case Metric::reverse: path.reverse.push_back(iperf(path.name, path.iperf_port, true)); break;
    case Metric::round_trip: {
      auto rt = round_trip(path.echo_port);
      path.p50.push_back(rt.median_us);
      path.p99.push_back(rt.p99_us);
      break;
    }
    case Metric::setup: path.rate.push_back(setup_rate(path.echo_port)); break;
  }
}

// An echo server on one thread with epoll, so that neither a thread per connection nor its start
// weighs on the round trips and the set-up rate it serves.
class EchoServer {
 public:
  EchoServer() {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 1024);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    stop_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    watch(listener_.get());
    watch(stop_.get());
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void watch(int fd) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &e);
  }
  void serve() {
    std::vector<std::uint8_t> buffer(65536);
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epoll_.get(), events, 64, -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == stop_.get()) {
          for (auto& [open, _] : open_) ::close(open);
          return;
        }
        if (fd == listener_.get()) {
          for (int c; (c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            int on = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            open_[c] = true;
            watch(c);
          }
          continue;
        }
        // Blocking writes: the clients read their answers before they send more.
        ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got > 0 && write_all(fd, {buffer.data(), static_cast<std::size_t>(got)})) continue;
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        open_.erase(fd);
      }
    }
  }

  Fd listener_, epoll_, stop_;
  std::uint16_t port_ = 0;
  std::map<int, bool> open_;
  std::thread thread_;
};

// ---- the programs ----

// A program whose output goes to a file (never a pipe that nobody empties), stopped with SIGTERM
// and then SIGKILL when this goes.
class Program {
 public:
  Program(std::vector<std::string> argv, fs::path log) : log_(std::move(log)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(10ms);
    // Never signalled once reaped: its number may belong to another process by now.
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Reaps it once it has ended, and forgets its number then.
  bool running() const {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  std::string output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Waits until `count` lines of its output start with `prefix`; gives the last such line.
  std::optional<std::string> wait_for(std::string_view prefix, int count = 1, std::chrono::seconds limit = 30s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && running()) {
      std::istringstream lines(output());
      std::string line, last;
      int seen = 0;
      while (std::getline(lines, line)) {
        if (line.starts_with(prefix)) {
          ++seen;
          last = line;
        }
      }
      if (seen >= count) return last;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  mutable pid_t pid_ = -1;  // -1 once reaped
  fs::path log_;
};

struct TempDir {
  TempDir() {
    char name[] = "/tmp/tavrik-tunnel-bench-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() {
    if (std::getenv("TUNNEL_BENCH_KEEP")) std::fprintf(stderr, "kept %s\n", path.c_str());
    else fs::remove_all(path);
  }
  fs::path path;
};

// `tavrik host` and `tavrik connect --tunnel` as a user starts them, forwarding two local ports.
class TavrikPrograms {
 public:
  TavrikPrograms(const std::string& program, std::uint16_t iperf_port, std::uint16_t echo_port) {
    const std::string password = "correct horse";
    host_.emplace(std::vector<std::string>{program, "host", "--bind", "127.0.0.1:0", "--password", password,
                                           "--yes", "--no-relays", "--data-dir", (dir_.path / "host").string()},
                  dir_.path / "host.log");
    auto listening = host_->wait_for("  listening on ");
    if (!listening) {
      error_ = "tavrik host did not start listening:\n" + host_->output();
      return;
    }
    std::string address = listening->substr(listening->find_last_of(' ') + 1);

    forward_iperf_ = free_port();
    forward_echo_ = free_port();
    auto tunnel = [](std::uint16_t local, std::uint16_t remote) {
      return std::to_string(local) + ":127.0.0.1:" + std::to_string(remote);
    };
    viewer_.emplace(std::vector<std::string>{program, "connect", address, "--password", password, "--seconds",
                                             "0", "--no-relays", "--data-dir", (dir_.path / "viewer").string(),
                                             "--tunnel", tunnel(forward_iperf_, iperf_port), "--tunnel",
                                             tunnel(forward_echo_, echo_port)},
                    dir_.path / "viewer.log");
    if (!viewer_->wait_for("  forwarding ", 2)) error_ = "tavrik connect did not forward:\n" + viewer_->output();
  }

  const std::optional<std::string>& error() const { return error_; }
  std::uint16_t iperf_port() const { return forward_iperf_; }
  std::uint16_t echo_port() const { return forward_echo_; }
  bool running() const { return host_->running() && viewer_->running(); }

 private:
  TempDir dir_;
  std::optional<Program> host_, viewer_;
  std::uint16_t forward_iperf_ = 0, forward_echo_ = 0;
  std::optional<std::string> error_;
};

// A local sshd with a configuration, host key and authorized key of its own, and `ssh -N -L`
// clients through it.
class Sshd {
 public:
  Sshd() {
    ::mkdir("/run/sshd", 0755);  // its privilege separation folder
    run("ssh-keygen -q -t ed25519 -N '' -f " + (dir_.path / "host_key").string() +
        " && ssh-keygen -q -t ed25519 -N '' -f " + (dir_.path / "user_key").string() + " && cp " +
        (dir_.path / "user_key.pub").string() + " " + (dir_.path / "authorized_keys").string());
    port_ = free_port();
    std::ofstream config(dir_.path / "sshd_config");
    config << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (dir_.path / "host_key").string()
           << "\nPidFile " << (dir_.path / "sshd.pid").string() << "\nAuthorizedKeysFile "
           << (dir_.path / "authorized_keys").string()
           << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
              "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\nCompression no\nLogLevel ERROR\n";
    config.close();
    daemon_ = std::make_unique<Program>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", (dir_.path / "sshd_config").string()},
        dir_.path / "sshd.log");
    ready_ = wait_listening(port_);
  }
  ~Sshd() {
    forwards_.clear();
    daemon_.reset();
  }
  bool ready() const { return ready_; }

  // One `ssh -N -L` with `cipher`, forwarding a free local port to each target; the local ports,
  // or nothing when it did not start.
  std::optional<std::vector<std::uint16_t>> forward(const std::string& cipher, std::vector<std::uint16_t> targets) {
    std::vector<std::uint16_t> locals;
    const char* user = ::getpwuid(::getuid())->pw_name;
    std::vector<std::string> argv{"ssh", "-N", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                                  "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
                                  "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR", "-o", "Compression=no", "-i",
                                  (dir_.path / "user_key").string(), "-c", cipher, "-p", std::to_string(port_)};
    for (auto target : targets) {
      locals.push_back(free_port());
      argv.insert(argv.end(), {"-L", "127.0.0.1:" + std::to_string(locals.back()) + ":127.0.0.1:" +
                                         std::to_string(target)});
    }
    argv.push_back(std::string(user) + "@127.0.0.1");
    forwards_.push_back(std::make_unique<Program>(argv, dir_.path / ("ssh-" + std::to_string(forwards_.size()))));
    for (auto local : locals) {
      if (!wait_bound(local)) return std::nullopt;
    }
    return locals;
  }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Program> daemon_;
  std::vector<std::unique_ptr<Program>> forwards_;
  bool ready_ = false;
};

// Processes that keep a core each busy, standing for the other work of a shared machine.
class Busy {
 public:
  explicit Busy(int count) {
    for (int i = 0; i < count; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile std::uint64_t x = 1;
        for (;;) x = x * 6364136223846793005u + 1442695040888963407u;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Busy() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

 private:
  std::vector<pid_t> pids_;
};

std::string figure(double value, const char* format) {
  if (value < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

void print_table(const std::vector<Path*>& paths) {
  std::printf("\n  %-28s %9s %9s %9s %9s %9s %6s\n", "path", "forward", "reverse", "rtt p50", "rtt p99", "conns/s",
              "load");
  std::printf("  %-28s %9s %9s %9s %9s %9s %6s\n", "", "Gbit/s", "Gbit/s", "us", "us", "", "");
  for (const Path* p : paths) {
    std::vector<double> loads = p->load;
    std::sort(loads.begin(), loads.end());
    std::string load = loads.empty() ? "-" : figure(loads.front(), "%.1f") + "-" + figure(loads.back(), "%.1f");
    std::printf("  %-28s %9s %9s %9s %9s %9s %s\n", p->name.c_str(), figure(median(p->forward), "%.2f").c_str(),
                figure(median(p->reverse), "%.2f").c_str(), figure(median(p->p50), "%.0f").c_str(),
                figure(median(p->p99), "%.0f").c_str(), figure(median(p->rate), "%.0f").c_str(), load.c_str());
  }
}

// The issue's aims for the tavrik row against the better of the ssh rows, metric by metric.
void print_aims(const Path& tavrik, const std::vector<Path*>& ssh) {
  if (ssh.empty()) return;
  auto best = [&](auto field, bool higher) {
    double b = -1;
    for (const Path* p : ssh) {
      double m = median(p->*field);
      if (m >= 0 && (b < 0 || (higher ? m > b : m < b))) b = m;
    }
    return b;
  };
  std::printf("\n  tavrik against ssh -L's best row, per metric\n");
  auto line = [](const char* what, double ours, double theirs, double aim, bool higher) {
    if (ours < 0 || theirs <= 0) return std::printf("  %-22s -\n", what), void();
    double ratio = ours / theirs;
    bool met = higher ? ratio >= aim : ratio <= aim;
    std::printf("  %-22s %5.2fx  (aim %s %.1fx)  %s\n", what, ratio, higher ? ">=" : "<=", aim, met ? "met" : "MISSED");
  };
  line("forward throughput", median(tavrik.forward), best(&Path::forward, true), 1.2, true);
  line("reverse throughput", median(tavrik.reverse), best(&Path::reverse, true), 1.2, true);
  line("round trip p50", median(tavrik.p50), best(&Path::p50, false), 1.0, false);
  line("round trip p99", median(tavrik.p99), best(&Path::p99, false), 1.5, false);
  line("connections a second", median(tavrik.rate), best(&Path::rate, true), 1.0, true);
}

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--rounds" && has_value) g.rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--seconds" && has_value) g.seconds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--busy" && has_value) g.busy = std::max(0, std::atoi(argv[++i]));
    else if (arg == "--only" && has_value) g.only = split_commas(argv[++i]);
    else if (arg == "--in-process") g.in_process = true;
    else if (arg == "--other-build" && has_value) g.other_build = argv[++i];
    // Anything else (a Google Benchmark flag given to every benchmark) is not ours.
  }
  // Before any thread starts: the namespace is the process's, and every program started inherits it.
  if (auto problem = tavrik::testing::enter_private_network()) {
    std::printf("tunnel_bench: skipped, no network namespace of its own: %s\n", problem->c_str());
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  Busy busy(g.busy);

  auto iperf_port = free_port();
  TempDir scratch;
  Program iperf_server({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)}, scratch.path / "iperf3.log");
  EchoServer echo_server;
  if (!wait_bound(iperf_port)) {
    std::fprintf(stderr, "tunnel_bench: iperf3 is missing or did not start (scripts/install-deps installs it)\n");
    return 1;
  }

  cpu_set_t cpus;
  int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  std::printf("Port forwarding through the real programs on loopback, in a network namespace of its own\n");
  std::printf("%d rounds, %d s of iperf3 each way, medians over the rounds; %d of %u cores; %d busy processes\n",
              g.rounds, g.seconds, cores, std::thread::hardware_concurrency(), g.busy);
  std::fflush(stdout);

  std::vector<Path*> paths;
  Path tavrik_path("tavrik connect --tunnel"), in_process_path("tavrik, in one process"), direct_path("direct");
  std::vector<std::unique_ptr<Path>> ssh_paths;

  std::optional<TavrikPrograms> tavrik;
  if (wanted("tavrik")) {
    tavrik.emplace(TAVRIK_PROGRAM, iperf_port, echo_server.port());
    if (tavrik->error()) {
      std::fprintf(stderr, "tunnel_bench: %s\n", tavrik->error()->c_str());
      return 1;
    }
    tavrik_path.iperf_port = tavrik->iperf_port();
    tavrik_path.echo_port = tavrik->echo_port();
    paths.push_back(&tavrik_path);
  }
  std::optional<TavrikPrograms> other;
  Path other_path("tavrik, --other-build");
  if (!g.other_build.empty()) {
    other.emplace(g.other_build, iperf_port, echo_server.port());
    if (other->error()) {
      std::fprintf(stderr, "tunnel_bench: %s\n", other->error()->c_str());
      return 1;
    }
    other_path.iperf_port = other->iperf_port();
    other_path.echo_port = other->echo_port();
    paths.push_back(&other_path);
  }

  std::optional<Sshd> sshd;
  if (wanted("ssh")) {
    sshd.emplace();
    if (!sshd->ready()) {
      std::fprintf(stderr, "tunnel_bench: sshd did not start (it needs /usr/sbin/sshd)\n");
      return 1;
    }
    for (std::string cipher : {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
      auto locals = sshd->forward(cipher, {iperf_port, echo_server.port()});
      if (!locals) {
        std::fprintf(stderr, "tunnel_bench: ssh -L with %s did not start\n", cipher.c_str());
        return 1;
      }
      ssh_paths.push_back(
          std::make_unique<Path>("ssh -L " + cipher.substr(0, cipher.find('@')), (*locals)[0], (*locals)[1]));
      paths.push_back(ssh_paths.back().get());
    }
  }

  // The layers without the programs: two forwarders over a session inside this process, without the
  // picture, the consoles or the session loops' other work.
  std::optional<Session> session;
  if (wanted("in-process")) {
    session.emplace();
    if (!session->ok()) {
      std::fprintf(stderr, "tunnel_bench: the in-process session did not open\n");
      return 1;
    }
    in_process_path.iperf_port = session->forward(iperf_port);
    in_process_path.echo_port = session->forward(echo_server.port());
    paths.push_back(&in_process_path);
  }

  if (wanted("direct")) {
    direct_path.iperf_port = iperf_port;
    direct_path.echo_port = echo_server.port();
    paths.push_back(&direct_path);
  }

  for (int round = 0; round < g.rounds; ++round) {
    for (Metric metric : {Metric::forward, Metric::reverse, Metric::round_trip, Metric::setup}) {
      for (std::size_t i = 0; i < paths.size(); ++i) measure(*paths[(i + round) % paths.size()], metric);
    }
    if (tavrik && !tavrik->running()) {
      std::fprintf(stderr, "tunnel_bench: a tavrik program ended during round %d\n", round + 1);
      return 1;
    }
    std::printf("  round %d of %d done, load %.1f\n", round + 1, g.rounds, load_average());
    std::fflush(stdout);
  }
  print_table(paths);
  std::vector<Path*> ssh_rows;
  for (auto& p : ssh_paths) ssh_rows.push_back(p.get());
  if (tavrik) print_aims(tavrik_path, ssh_rows);
  return 0;
}
