#pragma once
// One forwarded connection: the state its reader and writer threads share with the forwarder,
// the queue of received bytes waiting for the local socket, and the record the forwarder's table
// holds.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavrik-base/fd.hpp"

namespace tavrik_session::tunnel {

using Chunk = std::vector<std::uint8_t>;

// Received data on its way to the local socket, bounded in bytes rather than in messages: many
// small messages inside the window are as healthy as a few large ones. The session loop pushes
// without waiting; the connection's writer takes everything waiting at once, so that it can
// acknowledge a whole batch with one message.
class ChunkQueue {
 public:
  enum class Push { queued, full, closed };
  enum class Take { chunks, timeout, drained, cancelled };

  // `full` when the queue would then hold more than `limit` bytes; `closed` once the writer has
  // gone, the connection was stopped or no more input is expected.
  Push push(Chunk chunk, std::size_t limit);
  // No more chunks will come: the writer takes what is queued and then sees `drained`.
  void close_input();
  // The connection stops: the writer wakes at once and sees `cancelled`.
  void cancel();
  // The writer has ended: later pushes are refused.
  void consumer_gone();

  bool empty();

  // Waits up to `timeout` and moves every waiting chunk into `out`.
  Take take(std::deque<Chunk>& out, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Chunk> chunks_;
  std::size_t bytes_ = 0;
  bool input_closed_ = false;
  bool cancelled_ = false;
  bool consumer_gone_ = false;
};

// Shared by the forwarder and the connection's threads; outlives the table entry as long as a
// thread still runs.
struct ConnState {
  ConnState(std::uint16_t id, std::string target, bool opened) : id(id), target(std::move(target)), opened(opened) {}

  const std::uint16_t id;
  const std::string target;  // "{host}:{port}" of the far end, for notices

  std::atomic<std::uint64_t> sent{0};     // read from the local socket and sent as data
  std::atomic<std::uint64_t> acked{0};    // the highest total the other side acknowledged, at most `sent`
  std::atomic<std::uint64_t> written{0};  // received and written to the local socket
  std::atomic<bool> alive{true};          // cleared when the connection stops
  std::atomic<bool> opened;               // the far end is connected
  std::atomic<bool> writer_running{true};
  ChunkQueue chunks;

  // Raises `acked` to min(upto, sent) unless it is already there.
  void acknowledge(std::uint64_t upto);
  // Wakes whoever waits for `opened`, the window or the end.
  void wake();
  template <class Predicate>
  void wait_for(std::chrono::steady_clock::time_point deadline, Predicate ready) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, ready);
  }

  // The other side closed (or refused) with `reason`; false when it had already done so.
  bool mark_peer_closed(std::string reason);
  bool peer_closed() const { return peer_closed_.load(); }
  std::string peer_reason() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> peer_closed_{false};
  std::string peer_reason_;
};

// Joins each thread, except the calling thread itself, which is detached: a thread may end the
// very connection (or forwarder) it belongs to.
void join_others(std::vector<std::thread>& threads);

class Conn {
 public:
  Conn(std::shared_ptr<ConnState> state, tavrik_base::Fd socket)
      : state_(std::move(state)), socket_(std::move(socket)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Detaches a thread it still holds (one that ended its own connection is never joined).
  ~Conn();

  const std::shared_ptr<ConnState>& state() const { return state_; }

  // Keeps a started thread, or detaches it when the connection has already stopped (the thread
  // then finds `alive` clear and ends by itself).
  void keep(std::thread thread);

  // Clears `alive`, shuts the socket down both ways and wakes both threads.
  void halt();
  // Joins both threads, except the calling thread itself, which is detached.
  void join();
  void stop() {
    halt();
    join();
  }

 private:
  std::shared_ptr<ConnState> state_;
  tavrik_base::Fd socket_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  bool joined_ = false;
};

}  // namespace tavrik_session::tunnel
