/*
 * Relays each TCP connection accepted on a loopback port to a fixed target through two Pumps, one
 * per direction, and each Pump runs a reader thread and a writer thread. The reader timestamps
 * every chunk it receives into a queue shared under the pump's mutex, and stops reading while that
 * queue is full. The writer releases the front chunk once the direction's delay has passed since
 * it arrived, then sends it paced by the direction's rate. Delay and rate are atomics that are
 * read again on every step, so set() changes connections that are already running. The stop flag
 * ends every loop, and cut() marks each pump and shuts its sockets; the accept loop keeps the
 * descriptors open until it returns.
 */
#include "slow_path.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>

#include "tavrik-base/thread.hpp"

namespace tavrik_session::testing {

namespace tcp = tavrik_net::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// This is the largest single recv. The room check comes before the read, so a queue holding just
// under kMostHeld can take one more chunk and reach just under 32 KiB.
constexpr std::size_t kChunk = 16 * 1024;
constexpr std::size_t kMostHeld = 16 * 1024;  // a full direction stops reading, as a full link does
constexpr int kSocketBuffer = 8 * 1024;       // small, so that a slowed direction pushes back soon
// Every poll gives up after this long, and the condition waits below use the same 50ms, so a stop
// or a cut is noticed within about that time.
constexpr int kPollMillis = 50;

// Waits until `fd` can be read or written; false when the time ran out.
bool ready(int fd, short events) {
  // A timeout returns 0 and an error returns -1, and both read as not ready, so callers loop and
  // check their stop flags again.
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, kPollMillis) > 0;
}

}  // namespace

// One direction of one connection: a reader that timestamps what arrives and a writer that lets
// it out when its delay is over, at the direction's rate.
struct SlowPath::Pump {
  // stop is the relay-wide flag shared by every pump, and cut belongs to this pump alone.
  Pump(int in, int out, SlowPath::Direction& d, std::atomic<bool>& stop) : in(in), out(out), direction(d), stop(stop) {}

  // Holds one recv's bytes and their arrival time. The delay is added to arrived when the chunk is
  // released, so changing the delay also affects bytes already queued.
  struct Held {
    Clock::time_point arrived;
    std::vector<std::uint8_t> bytes;
  };

  int in;
  int out;
  SlowPath::Direction& direction;
  std::atomic<bool>& stop;
  std::atomic<bool> cut{false};
  std::mutex mutex;
  std::condition_variable changed;
  // held, held_bytes and ended are guarded by mutex, and changed is notified after each change to
  // them.
  std::deque<Held> held;
  std::size_t held_bytes = 0;
  // The reader sets this when it stops. The writer then drains what is held and ends.
  bool ended = false;

  bool stopping() const { return stop.load() || cut.load(); }

  void read() {
    std::vector<std::uint8_t> buffer(kChunk);
    while (!stopping()) {
      {
        std::unique_lock lock(mutex);
        // This is the back-pressure step. While kMostHeld or more bytes are held, no recv happens,
        // so the kernel buffers fill and the sending side slows down. On a timeout the loop checks
        // stopping again.
        if (!changed.wait_for(lock, 50ms, [&] { return held_bytes < kMostHeld || stopping(); })) continue;
      }
      // The lock is already released here, so the writer can take chunks during the poll and the
      // recv.
      if (!ready(in, POLLIN)) continue;
      const ssize_t n = ::recv(in, buffer.data(), buffer.size(), 0);
      // 0 means the peer ended the stream, and a negative value is an error, such as after cut
      // shuts the socket. Either one ends reading.
      if (n <= 0) break;
      std::lock_guard lock(mutex);
      held.push_back(Held{Clock::now(), {buffer.begin(), buffer.begin() + n}});
      held_bytes += static_cast<std::size_t>(n);
      changed.notify_all();
    }
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }

  void write() {
    for (;;) {
      Held next;
      {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 50ms, [&] { return !held.empty() || ended || stopping(); });
        if (stopping()) break;
        if (held.empty()) {
          // The writer finishes only when reading has ended and the queue is empty, so every byte
          // read before end of stream is still sent.
          if (ended) break;
          continue;
        }
        // The delay is read again on each pass. With 100000 microseconds, a chunk that arrived at
        // t goes out no earlier than t + 100ms.
        const auto due = held.front().arrived + std::chrono::microseconds(direction.delay_micros.load());
        if (Clock::now() < due) {
          // Sleeps until the chunk is due, but for 50ms at most, then checks again. A shortened
          // delay or a stop therefore takes effect within that time.
          changed.wait_until(lock, std::min(due, Clock::now() + 50ms), [&] { return stopping(); });
          continue;
        }
        next = std::move(held.front());
        held.pop_front();
        held_bytes -= next.bytes.size();
        // Frees room below kMostHeld, which wakes a reader that was held back.
        changed.notify_all();
      }
      // Sending happens outside the lock, so the reader keeps queuing while a slow send runs.
      if (!send_all(next.bytes)) break;
    }
    ::shutdown(out, SHUT_WR);
  }

  // Sends 4096-byte pieces when a rate is set, or the whole remainder when the rate is 0. After
  // each send it sleeps as long as those bytes take at the rate: 4096 bytes at 40960 bytes per
  // second sleeps 100000 microseconds. Returns false on a stop, a cut or a failed send.
  bool send_all(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      if (stopping()) return false;
      const std::uint64_t rate = direction.bytes_per_second.load();
      const std::size_t piece = std::min(bytes.size() - done, rate == 0 ? bytes.size() : std::size_t{4096});
      if (!ready(out, POLLOUT)) continue;
      // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
      const ssize_t n = ::send(out, bytes.data() + done, piece, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
      if (rate != 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::uint64_t>(n) * 1'000'000 / rate));
    }
    return true;
  }
};

// Binds port 0 on loopback so the system picks a free port, then reads the port back for
// address(). The accept thread starts last, after address_ is set.
SlowPath::SlowPath(tcp::SocketAddress target) : target_(std::move(target)) {
  listener_ = tcp::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::listen(listener_.get(), 16);
  socklen_t length = sizeof a;
  (void)::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &length);
  address_ = *tcp::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&a), length);
  if (auto t = tavrik_base::spawn_named("slow-path-accept", [this] { accept_loop(); })) acceptor_ = std::move(*t);
}

// Setting stop_ ends accept_loop, which joins the pump threads it started. The loop below joins
// whatever threads_ still holds.
SlowPath::~SlowPath() {
  stop_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

// Each atomic is stored on its own, so a pump can briefly see the new delay together with the old
// rate.
void SlowPath::set(std::chrono::microseconds delay, std::uint64_t bytes_per_second) {
  for (Direction* d : {&to_target_, &from_target_}) {
    d->delay_micros.store(delay.count());
    d->bytes_per_second.store(bytes_per_second);
  }
}

// Shuts the sockets without closing them, which wakes any blocked recv or send; the accept loop
// closes them later. Connections accepted after this call are not cut.
void SlowPath::cut() {
  std::lock_guard lock(mutex_);
  for (auto& pump : pumps_) {
    pump->cut.store(true);
    ::shutdown(pump->in, SHUT_RDWR);
    ::shutdown(pump->out, SHUT_RDWR);
  }
}

void SlowPath::accept_loop() {
  // The sockets of every connection live until the relay goes, so that a cut never closes a
  // descriptor a pump still uses.
  std::vector<tcp::Socket> sockets;
  while (!stop_.load()) {
    if (!ready(listener_.get(), POLLIN)) continue;
    tcp::Socket client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    // Each client gets its own connection to the target, with a 5 second limit. If that fails,
    // this client is passed over.
    auto server = tcp::connect_socket(target_, 5s);
    if (!server) continue;
    const int one = 1;
    // TCP_NODELAY stops small writes from being batched, which would add a delay of its own. The
    // small buffers make back-pressure reach the sender soon.
    for (int fd : {client.get(), server->get()}) {
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    // Both pumps hold stop_ and their Direction by reference, so they rely on the relay outliving
    // them, which the joins below ensure.
    auto up = std::make_shared<Pump>(client.get(), server->get(), to_target_, stop_);
    auto down = std::make_shared<Pump>(server->get(), client.get(), from_target_, stop_);
    {
      // The pumps are added under mutex_, so cut() never walks pumps_ while it is growing.
      std::lock_guard lock(mutex_);
      pumps_.push_back(up);
      pumps_.push_back(down);
      for (const auto& pump : {up, down}) {
        // Each thread's lambda holds the shared_ptr, so a pump lives as long as its threads.
        if (auto t = tavrik_base::spawn_named("slow-path-read", [pump] { pump->read(); })) threads_.push_back(std::move(*t));
        if (auto t = tavrik_base::spawn_named("slow-path-write", [pump] { pump->write(); })) threads_.push_back(std::move(*t));
      }
    }
    sockets.push_back(std::move(client));
    sockets.push_back(std::move(*server));
  }
  // Every pump has seen the stop flag before the sockets close.
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mutex_);
    // The threads are taken out under the lock and joined without it.
    pumps = std::move(threads_);
  }
  for (auto& t : pumps) {
    if (t.joinable()) t.join();
  }
}

}  // namespace tavrik_session::testing
