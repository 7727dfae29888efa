#pragma once
// What the tunnel tests and benchmark share: a real session (two links over the secure transport
// on 127.0.0.1) with a forwarder at each end and a small loop on each side standing in for the
// session loop, local TCP programs and servers, and child processes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/hanging_target.hpp"
#include "support/loopback.hpp"
#include "tavrik-base/fd.hpp"
#include "tavrik-crypto/identity.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-net/secure_transport.hpp"
#include "tavrik-proto/tunnel.hpp"
#include "tavrik-session/tunnel/forwarder.hpp"

namespace tunnel_testing {

using tavrik_session::testing::HangingTarget;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavrik_base::Fd;
using tavrik_net::link::Link;
using tavrik_session::tunnel::Forwarder;
using tavrik_session::tunnel::ForwarderOptions;
using tavrik_session::tunnel::TunnelEvent;
using TunnelFrame = tavrik_proto::session::Incoming::Tunnel;

// ---- a session ----

inline tavrik_net::link::LinkOptions link_options(tavrik_net::link::Role role, const tavrik_crypto::identity::Identity& me) {
  tavrik_net::link::LinkOptions o;
  o.name = role == tavrik_net::link::Role::Host ? "host" : "viewer";
  o.device_id = me.device_id;
  o.role = role;
  o.capabilities = role == tavrik_net::link::Role::Host ? tavrik_net::link::host_capabilities(true)
                                                        : tavrik_net::link::viewer_capabilities;
  o.handshake_timeout = 10s;
  // Generous, so that a loaded machine never ends a session in the middle of a test.
  o.idle_timeout = 60s;
  o.session_id = role == tavrik_net::link::Role::Host ? 7 : 0;
  return o;
}

struct Links {
  std::shared_ptr<Link> viewer, host;
};

// Both ends of one session over TCP and the secure transport on 127.0.0.1.
inline Links open_links() {
  auto make = [](std::uint8_t b) {
    tavrik_crypto::identity::Key seed;
    seed.fill(b);
    return std::make_shared<const tavrik_crypto::identity::Identity>(tavrik_crypto::identity::Identity::from_seed(seed));
  };
  auto viewer_id = make(0x11), host_id = make(0x22);
  auto [dialled, accepted] = tavrik_net::testing::transport_pair();
  namespace secure = tavrik_net::secure;
  Links links;
  std::thread host([&, t = std::move(accepted)]() mutable {
    auto s = secure::SecureTransport::establish(std::move(t), {10s, host_id, secure::role_host, std::nullopt});
    if (!s) return;
    if (auto l = Link::open(std::move(*s), link_options(tavrik_net::link::Role::Host, *host_id))) links.host = *l;
  });
  auto s = secure::SecureTransport::establish(std::move(dialled), {10s, viewer_id, secure::role_connecting, std::nullopt});
  if (s) {
    if (auto l = Link::open(std::move(*s), link_options(tavrik_net::link::Role::Client, *viewer_id))) links.viewer = *l;
  }
  host.join();
  return links;
}

// Stands in for a session loop: hands each tunnel message the link delivers to `on_tunnel`,
// and drops everything else.
class Pump {
 public:
  Pump(std::shared_ptr<Link> link, std::function<void(TunnelFrame&)> on_tunnel)
      : thread_([this, link = std::move(link), on_tunnel = std::move(on_tunnel)] {
          while (!stop_.load()) {
            auto event = link->next_event(20ms);
            if (!event) continue;
            if (auto* received = event->as<tavrik_net::link::LinkEvent::Received>()) {
              if (auto* t = received->message.as<TunnelFrame>()) on_tunnel(*t);
            }
          }
        }) {}
  ~Pump() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Holds a stand-in session loop up before it hands on its next message, as a loop busy with
// something else (an injector, a file, a slow console) would be.
class Hold {
 public:
  void set(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !held_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
};

struct Side {
  std::shared_ptr<Link> link;
  std::shared_ptr<Forwarder> forwarder;
  tavrik_base::Receiver<TunnelEvent> events;
  std::shared_ptr<Hold> hold = std::make_shared<Hold>();
  std::unique_ptr<Pump> pump;

  void start(bool viewer, ForwarderOptions options) {
    auto [f, e] = Forwarder::create(link, viewer, options);
    forwarder = std::move(f);
    events = std::move(e);
    pump = std::make_unique<Pump>(link, [f = forwarder.get(), hold = hold](TunnelFrame& t) {
      hold->wait();
      f->handle(t.id, t.kind, t.flags, std::move(t.payload));
    });
  }

  // The next event within `timeout`.
  std::optional<TunnelEvent> next(std::chrono::milliseconds timeout = 20s) {
    auto e = events.recv_for(timeout);
    return e ? std::optional<TunnelEvent>(std::move(*e)) : std::nullopt;
  }
  // The next event of one kind, skipping the others.
  template <class Kind>
  std::optional<Kind> next_of(std::chrono::milliseconds timeout = 20s) {
    auto deadline = Clock::now() + timeout;
    while (auto e = events.recv_until(deadline)) {
      if (auto* k = e->as<Kind>()) return *k;
    }
    return std::nullopt;
  }
  // Every event that arrives until `count` ConnectionEnded have been seen (or `timeout` passes).
  std::vector<TunnelEvent> until_ended(std::size_t count, std::chrono::milliseconds timeout = 20s) {
    std::vector<TunnelEvent> seen;
    auto deadline = Clock::now() + timeout;
    while (count > 0) {
      auto e = events.recv_until(deadline);
      if (!e) break;
      if (e->is<TunnelEvent::ConnectionEnded>()) --count;
      seen.push_back(std::move(*e));
    }
    return seen;
  }

  void stop() {
    hold->set(false);
    pump.reset();
    if (forwarder) forwarder->close_everything();
  }
};

// A session with a forwarder at each end, each served by its own loop; the host permits tunnels.
// An end without a loop has no forwarder: its link is left to the test.
struct Session {
  explicit Session(ForwarderOptions options = {}, bool viewer_loop = true, bool host_loop = true) {
    auto links = open_links();
    viewer.link = links.viewer;
    host.link = links.host;
    if (!viewer.link || !host.link) return;
    if (viewer_loop) viewer.start(true, options);
    if (host_loop) {
      host.start(false, options);
      host.forwarder->set_allowed(true);
    }
  }
  ~Session() {
    viewer.stop();
    host.stop();
  }
  bool ok() const { return viewer.link && host.link; }

  // Forwards a system-chosen local port to `host_name`:`port` on the host's side; 0 on failure.
  std::uint16_t forward(std::uint16_t port, std::string host_name = "127.0.0.1") {
    auto local = viewer.forwarder->forward({std::move(host_name), 0, port});
    if (!local) return 0;
    viewer.next_of<TunnelEvent::Listening>();
    return *local;
  }

  Side viewer, host;
};

// Plays the other machine by hand on a link whose own side has no forwarder.
struct Driver {
  std::shared_ptr<Link> link;

  bool send(std::uint16_t id, tavrik_proto::tunnel::TunnelMessage message) {
    auto frame = tavrik_proto::tunnel::frame_tunnel(id, std::move(message));
    return frame && link->send(std::move(*frame)).has_value();
  }
  bool send_raw(std::uint16_t id, std::uint8_t kind, std::vector<std::uint8_t> payload) {
    return link->send(tavrik_proto::scheduler::Outgoing(tavrik_proto::wire::Channel::Tunnel(id), kind, 0,
                                                        std::move(payload)))
        .has_value();
  }

  struct Message {
    std::uint16_t id;
    tavrik_proto::tunnel::TunnelMessage message;
  };
  // The next tunnel message that arrives within `timeout` (0: only one already waiting).
  std::optional<Message> next(std::chrono::milliseconds timeout = 20s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::max(std::chrono::milliseconds(0),
                           std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      auto event = link->next_event(left);
      if (event) {
        auto* received = event->as<tavrik_net::link::LinkEvent::Received>();
        if (!received) return std::nullopt;
        if (auto* t = received->message.as<TunnelFrame>()) {
          auto decoded = tavrik_proto::tunnel::decode_tunnel(t->id, t->kind, std::move(t->payload));
          if (decoded) return Message{t->id, std::move(*decoded)};
        }
      } else if (Clock::now() >= deadline) {
        return std::nullopt;
      }
    }
  }
};

// ---- programs and servers on 127.0.0.1 ----

// The text a tunnel names a program on this machine by.
inline std::string target(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

inline void set_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval t{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// A program connecting to 127.0.0.1:`port`; its reads and writes give up after `timeout`.
inline Fd dial(std::uint16_t port, std::chrono::milliseconds timeout = 20s) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  set_timeout(fd.get(), timeout);
  return fd;
}

inline bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes (or a read fails or times out); `closed` tells which.
inline std::vector<std::uint8_t> read_to_end(int fd, bool* closed = nullptr) {
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (closed) *closed = n == 0;
    if (n <= 0) return out;
    out.insert(out.end(), buffer, buffer + n);
  }
}

// Exactly `n` bytes, or fewer when the peer closes or a read fails first.
inline std::vector<std::uint8_t> read_exact(int fd, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12) + seed);
  return v;
}

// A TCP server on 127.0.0.1 that runs `serve` for each connection on a thread of its own.
// Stopping it shuts every connection down and joins everything.
class Server {
 public:
  explicit Server(std::function<void(int)> serve, int receive_buffer = 0) : serve_(std::move(serve)) {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Accepted sockets inherit it; a small one makes a server that does not read push back soon.
    if (receive_buffer > 0) ::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 256);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Server() { stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_.load(); }

  void stop() {
    if (stopping_.exchange(true)) return;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

 private:
  void accept_loop() {
    while (!stopping_.load()) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      accepted_.fetch_add(1);
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        serve_(fd);
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
        ::close(fd);
      });
    }
  }

  std::function<void(int)> serve_;
  Fd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Sends back everything it receives until the peer closes.
inline void echo(int fd) {
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !write_all(fd, {buffer, static_cast<std::size_t>(n)})) return;
  }
}

// Keeps everything each connection sends until it closes. With `held` it reads nothing until
// released, so that what is sent piles up in front of it (a small receive buffer makes that soon).
class Sink {
 public:
  explicit Sink(bool held = false, int receive_buffer = 0)
      : held_(held), server_([this](int fd) { serve(fd); }, receive_buffer) {}
  ~Sink() { release(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  std::uint16_t port() const { return server_.port(); }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // What the next connection to end sent, in the order connections ended.
  std::optional<std::vector<std::uint8_t>> received(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !done_.empty(); })) return std::nullopt;
    auto bytes = std::move(done_.front());
    done_.erase(done_.begin());
    return bytes;
  }

 private:
  void serve(int fd) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !held_; });
    }
    auto bytes = read_to_end(fd);
    {
      std::lock_guard lock(mutex_);
      done_.push_back(std::move(bytes));
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_;
  std::vector<std::vector<std::uint8_t>> done_;
  Server server_;  // last: it serves as soon as it exists
};

// Waits until `done` holds, looking every few milliseconds, for state that offers nothing to wait
// on (a forwarder's count, the threads of this process).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The threads of this process that run forwarded connections and dials.
inline std::size_t tunnel_threads() {
  std::size_t n = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "tavrik-tunnel") ++n;
  }
  return n;
}

// ---- child processes ----

// A program started with its standard output and error on one pipe, stopped (SIGTERM, then
// SIGKILL) and waited for when destroyed.
class Process {
 public:
  explicit Process(std::vector<std::string> argv) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    output_ = Fd(pipe[0]);
    Fd write_end(pipe[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }

  // The next line of output within `timeout` (without its line feed).
  std::optional<std::string> line(std::chrono::milliseconds timeout = 20s) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{output_.get(), POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char buffer[4096];
      ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  Fd output_;
  std::string pending_;
};

// Runs a shell command to its end and gives what it wrote to standard output.
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) out.append(buffer, n);
    ::pclose(f);
  }
  return out;
}

}  // namespace tunnel_testing
