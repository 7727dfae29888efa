// One run, every path on 127.0.0.1 carrying the same traffic:
//   throughput   iperf3 for a few seconds, each direction
//   latency      1-byte echo round trips on one connection: median and 99th percentile
//   set-up       connections per second: connect, 1-byte echo, close
// through a port forwarded by two Tavrik forwarders over a real session, through `ssh -L` to a
// local sshd (aes128-gcm and chacha20-poly1305), through socat, and straight to the target.
//
// Usage: tunnel_bench [--seconds N] [--only direct|tavrik|ssh|socat]
//   N: iperf3 time per direction, default 3

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support.hpp"

namespace {

using namespace tunnel_testing;

int g_seconds = 3;
std::string g_only;

bool wanted(const char* path) { return g_only.empty() || g_only == path; }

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

bool wait_listening(std::uint16_t port, std::chrono::seconds limit = 10s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (dial(port, 1s)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// iperf3's received rate in Gbit/s, or a negative number when it failed.
double iperf(std::uint16_t port, bool reverse) {
  auto json = run("iperf3 -J -c 127.0.0.1 -p " + std::to_string(port) + " -t " + std::to_string(g_seconds) +
                  (reverse ? " -R" : "") + " 2>&1");
  auto at = json.find("\"sum_received\"");
  if (at == std::string::npos) return -1;
  at = json.find("\"bits_per_second\":", at);
  if (at == std::string::npos) return -1;
  return std::strtod(json.c_str() + at + 18, nullptr) / 1e9;
}

struct Latency {
  double median_us = -1, p99_us = -1;
};

Latency echo_latency(std::uint16_t port) {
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

// Connections per second, each carrying a 1-byte echo, for about two seconds (at most 5,000).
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

struct Path {
  std::string name;
  std::uint16_t iperf_port = 0, echo_port = 0;
};

void measure(const Path& path) {
  double up = iperf(path.iperf_port, false), down = iperf(path.iperf_port, true);
  auto latency = echo_latency(path.echo_port);
  double rate = setup_rate(path.echo_port);
  std::printf("  %-28s %9.2f %9.2f %11.1f %9.1f %11.0f\n", path.name.c_str(), up, down, latency.median_us,
              latency.p99_us, rate);
  std::fflush(stdout);
}

// A local sshd with a configuration, host key and authorized key of its own.
class Sshd {
 public:
  Sshd() {
    char name[] = "/tmp/tavrik-sshd-XXXXXX";
    dir_ = ::mkdtemp(name);
    ::mkdir("/run/sshd", 0755);  // its privilege separation folder
    run("ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "host_key").string() + " && ssh-keygen -q -t ed25519 -N '' -f " +
        (dir_ / "user_key").string() + " && cp " + (dir_ / "user_key.pub").string() + " " +
        (dir_ / "authorized_keys").string());
    port_ = free_port();
    std::ofstream config(dir_ / "sshd_config");
    config << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (dir_ / "host_key").string()
           << "\nPidFile " << (dir_ / "sshd.pid").string() << "\nAuthorizedKeysFile "
           << (dir_ / "authorized_keys").string()
           << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
              "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\nLogLevel ERROR\n";
    config.close();
    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string()});
    ready_ = wait_listening(port_);
  }
  ~Sshd() {
    forwards_.clear();
    daemon_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }

  // `ssh -L` with `cipher` from a free local port to 127.0.0.1:`target`; 0 when it fails.
  std::uint16_t forward(const std::string& cipher, std::uint16_t target) {
    auto local = free_port();
    const char* user = ::getpwuid(::getuid())->pw_name;
    forwards_.push_back(std::make_unique<Process>(std::vector<std::string>{
        "ssh", "-N", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
        "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR", "-i", (dir_ / "user_key").string(), "-c", cipher,
        "-p", std::to_string(port_), "-L", "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:" + std::to_string(target),
        std::string(user) + "@127.0.0.1"}));
    return wait_listening(local) ? local : 0;
  }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> daemon_;
  std::vector<std::unique_ptr<Process>> forwards_;
  bool ready_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") g_seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--only") g_only = argv[i + 1];
  }
  ::signal(SIGPIPE, SIG_IGN);

  auto iperf_port = free_port();
  Process iperf_server({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)});
  Server echo_server(echo);
  if (!wait_listening(iperf_port)) {
    std::fprintf(stderr, "tunnel_bench: iperf3 is missing or did not start (scripts/install-deps installs it)\n");
    return 1;
  }

  std::printf("Port forwarding on 127.0.0.1, %d s of iperf3 per direction, %u cores\n\n", g_seconds,
              std::thread::hardware_concurrency());
  std::printf("  %-28s %9s %9s %11s %9s %11s\n", "path", "up Gbit/s", "down", "echo p50 us", "p99 us", "conns/s");
  if (wanted("direct")) measure({"direct (no forwarding)", iperf_port, echo_server.port()});

  if (wanted("tavrik")) {
    // The allocator is set as the tavrik program sets it (bench/program_memory.cpp): every data
    // message is allocated on one thread and freed on another.
    Session session;
    if (!session.ok()) {
      std::fprintf(stderr, "tunnel_bench: the session did not open\n");
      return 1;
    }
    measure({"tavrik tunnel", session.forward(iperf_port), session.forward(echo_server.port())});
  }

  if (wanted("ssh")) {
    Sshd sshd;
    if (!sshd.ready()) {
      std::printf("  ssh -L: sshd did not start (it needs root and /usr/sbin/sshd)\n");
      return 1;
    }
    for (std::string cipher : {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
      auto to_iperf = sshd.forward(cipher, iperf_port), to_echo = sshd.forward(cipher, echo_server.port());
      if (to_iperf && to_echo) {
        measure({"ssh -L " + cipher.substr(0, cipher.find('@')), to_iperf, to_echo});
      } else {
        std::printf("  ssh -L %s: the forward did not start\n", cipher.c_str());
      }
    }
  }

  if (!wanted("socat")) return 0;
  auto socat_iperf = free_port(), socat_echo = free_port();
  auto socat = [](std::uint16_t from, std::uint16_t to) {
    return std::make_unique<Process>(std::vector<std::string>{
        "socat", "TCP-LISTEN:" + std::to_string(from) + ",bind=127.0.0.1,reuseaddr,fork",
        "TCP:127.0.0.1:" + std::to_string(to) + ",nodelay"});
  };
  auto a = socat(socat_iperf, iperf_port), b = socat(socat_echo, echo_server.port());
  if (wait_listening(socat_iperf) && wait_listening(socat_echo)) measure({"socat", socat_iperf, socat_echo});
  return 0;
}
