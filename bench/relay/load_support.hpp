#pragma once
// Pieces of the relay load tool: child processes with drained output, /proc figures, the client
// side of the relay protocol, and small statistics.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "tavrik-relay/socket.hpp"
#include "tavrik-relay/threads.hpp"
#include "tavrik-relay/wire.hpp"

namespace relay_load {

using tavrik_relay::Clock;
using tavrik_relay::Fd;
using namespace std::chrono_literals;

// ---- child processes ----

// A program started with its standard output and error read line by line on threads of ours.
class Child {
 public:
  using OnLine = std::function<void(const std::string&)>;

  Child(std::vector<std::string> args, OnLine on_out, OnLine on_err, std::optional<rlim_t> open_files = std::nullopt)
      : on_out_(std::move(on_out)), on_err_(std::move(on_err)) {
    int out[2], err[2];
    // If a pipe cannot be made, pid_ stays -1 and no reader starts, so stop has nothing to kill or
    // join.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Taken before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG took
    // effect; then getppid differs and the child exits with 127.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the load tool
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      // Soft and hard limits are both set, in the child only and before exec, so the started
      // program inherits them.
      if (open_files) {
        rlimit limit{*open_files, *open_files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The write ends are closed first so each reader sees end of file once the child exits. The
    // readers capture this, so a Child must stay where it is; copying is deleted.
    readers_.emplace_back([this, fd = out[0]] { drain(fd, on_out_); });
    readers_.emplace_back([this, fd = err[0]] { drain(fd, on_err_); });
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Kill and waitpid come before the joins because a reader only returns at end of file. After the
  // first call, pid_ is -1 and readers_ is empty, so a second call, such as the destructor's, does
  // nothing more.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    for (auto& t : readers_) t.join();
    readers_.clear();
  }

 private:
  // Example: reading "ab\ncd" passes "ab" to on_line and keeps "cd" until its newline arrives. A
  // last line with no newline at end of file is never passed on. A read error ends the loop too.
  static void drain(int fd, const OnLine& on_line) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n', start)) {
        if (on_line) on_line(buffer.substr(start, end - start));
        start = end + 1;
      }
      buffer.erase(0, start);
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  OnLine on_out_, on_err_;
  std::vector<std::thread> readers_;
};

// ---- /proc figures ----

struct ProcFigures {
  double rss_mib = 0;
  long threads = 0;
  long fds = 0;
  double cpu_s = 0;           // user + system of the process itself
  double cpu_children_s = 0;  // of its waited-for children
};

// A process that is gone yields all zeros. VmRSS is in kB, so "VmRSS: 204800 kB" gives 200 MiB.
inline ProcFigures proc_figures(pid_t pid) {
  ProcFigures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.rss_mib = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
  }
  // Entries starting with '.' are "." and "..", which are not descriptors.
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) f.fds += e->d_name[0] != '.';
    ::closedir(d);
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name in parentheses may hold spaces or ')', so fields are read after the last ')'.
  // Starting at field 3, eleven are skipped, leaving fields 14 to 17: utime, stime, cutime, cstime
  // in clock ticks. At 100 ticks, 250 + 50 gives 3.0 s.
  if (auto paren = text.rfind(')'); paren != std::string::npos) {
    std::istringstream fields(text.substr(paren + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    double ut = 0, st = 0, cut = 0, cst = 0;
    fields >> ut >> st >> cut >> cst;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    f.cpu_s = (ut + st) / tick;
    f.cpu_children_s = (cut + cst) / tick;
  }
  return f;
}

inline bool has_children(pid_t pid) {
  // This lists the children of the main thread's task only. The result is true once at least one
  // pid can be read.
  std::ifstream c("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::string s;
  return static_cast<bool>(c >> s);
}

// ---- sockets ----

inline Fd dial(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // TCP_NODELAY is set so small relay messages leave at once rather than waiting to be coalesced.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Port 0 lets the kernel pick; read it back with local_port.
inline Fd listen_any(std::uint16_t port = 0) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 1024) != 0) {
    return Fd();
  }
  return fd;
}

inline std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline Fd accept_within(int listener, std::chrono::milliseconds limit) {
  pollfd p{listener, POLLIN, 0};
  // A time-out or poll failure gives an empty Fd.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Fd();
  Fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  int on = 1;
  if (fd) ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

inline bool send_span(int fd, std::span<const std::uint8_t> bytes) {
  return tavrik_relay::send_all(fd, bytes).has_value();
}

inline bool recv_span(int fd, std::span<std::uint8_t> out, std::chrono::milliseconds limit = 10s) {
  // The same limit serves as the per-read time-out and, added to now, as the overall deadline. The
  // result is true only when every byte of out arrived.
  return tavrik_relay::read_exact(fd, out, limit, Clock::now() + limit) == tavrik_relay::ReadEnd::complete;
}

// Reads and drops until end of stream (or the limit); false on time-out.
inline bool until_end(int fd, std::chrono::milliseconds limit = 10s) {
  const auto until = Clock::now() + limit;
  std::uint8_t buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll time-out or error loops back to recheck the deadline. A recv of 0 or an error counts
    // as end of stream.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// ---- relay protocol, client side ----

using tavrik_relay::RoutingKey;
using tavrik_relay::Ticket;

inline RoutingKey key_for(std::uint32_t n) {
  RoutingKey k{};
  // Each byte is byte i % 4 of n plus 7 * i, cut to 8 bits. For n = 0 the key is 0, 7, 14, and so
  // on.
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>((n >> (8 * (i % 4))) + i * 7);
  return k;
}

inline bool send_message(int fd, tavrik_relay::Kind kind, const RoutingKey& key, const Ticket& ticket = {}) {
  return send_span(fd, tavrik_relay::RelayMessage{kind, key, ticket}.encode());
}

// The status of a 22-byte answer, or -1.
inline int read_status(int fd, std::chrono::milliseconds limit = 10s) {
  std::uint8_t a[22];
  // -1 means the 22 bytes did not arrive in time. -2 means the first five bytes were not 'T', 'V',
  // 'K', 'R' and version 1.
  if (!recv_span(fd, a, limit)) return -1;
  if (a[0] != 'T' || a[1] != 'V' || a[2] != 'K' || a[3] != 'R' || a[4] != 1) return -2;
  return a[5];
}

inline std::optional<Ticket> read_wanted(int control, std::chrono::milliseconds limit = 10s) {
  std::uint8_t m[54];
  if (!recv_span(control, m, limit)) return std::nullopt;
  // Only byte 5 is checked here. The ticket is the last 16 bytes, 38 to 53.
  if (m[5] != 4) return std::nullopt;
  Ticket t;
  std::copy(m + 38, m + 54, t.begin());
  return t;
}

// ---- statistics ----

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank with rounding. For 5 values, p = 90 gives 0.9 * 4 + 0.5 = 4.1, so index 4, and p
  // = 50 gives 2.5, so index 2. v is a copy, so the caller's order is kept, and the min clamps p
  // above 100.
  const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Threads of the load tool: the relay's own small-stack threads, waited for on destruction.
class Crew {
 public:
  void start(std::move_only_function<void()> body) {
    {
      std::lock_guard lock(mutex_);
      // The count rises before the thread exists, so join cannot see zero while a body is still
      // pending. If the thread cannot start, the process exits with status 1.
      ++running_;
    }
    auto started = tavrik_relay::start_detached([this, body = std::move(body)]() mutable {
      body();
      body = nullptr;  // what the body owns goes before the crew hears it ended
      std::lock_guard lock(mutex_);
      if (--running_ == 0) ended_.notify_all();
    });
    if (!started) {
      std::fprintf(stderr, "relay_load: cannot start a thread: %s\n", started.error().text().c_str());
      std::exit(1);
    }
  }
  void join() {
    // The destructor calls this, so no body outlives the mutex and condition variable its lambda
    // reaches through this.
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return running_ == 0; });
  }
  ~Crew() { join(); }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t running_ = 0;
};

}  // namespace relay_load
