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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrik-base/fd.hpp"

namespace tavrik_session::tunnel {

using Chunk = std::vector<std::uint8_t>;

// Set on the threads the tunnels own (a connection's reader and writer, a listener, a dial): they
// exist to move bytes and may wait on the connection, so they write to it themselves.
inline thread_local bool moves_tunnel_bytes = false;

// Received data on its way to the local socket, bounded in bytes rather than in messages: many
// small messages inside the window are as healthy as a few large ones. Bytes that find nothing
// waiting and the writer idle are written at once, without waiting, by the thread that received
// them; the rest wait here for the connection's writer, which takes everything waiting at once so
// that it can acknowledge a whole batch with one message.
class ChunkQueue {
 public:
  enum class Push { queued, full, closed };
  enum class Take { chunks, timeout, drained, cancelled, ack, failed };

  // `full` when the queue would then hold more than `limit` bytes; `closed` once the writer has
  // gone, the connection was stopped or no more input is expected. The chunk is moved from only
  // when it was queued.
  Push push(Chunk& chunk, std::size_t limit);

  // Writes the chunk to `fd` at once when nothing waits and the writer is not writing, never
  // waiting for the socket: what it does not take is queued for the writer, and what it takes is
  // added to `written` (and a whole chunk to `messages`) before anyone can see the write done.
  // Otherwise as push. A socket that fails leaves the failure for the writer to act on (queued).
  Push deliver(Chunk& chunk, std::size_t limit, int fd, std::atomic<std::uint64_t>& written,
               std::atomic<std::uint64_t>& messages);
  // Waits until no bytes are being written at once; after `cancel`, none will be again, so the
  // counts are final.
  void settle();

  // No more chunks will come: the writer takes what is queued and then sees `drained`.
  void close_input();
  // The connection stops: the writer wakes at once and sees `cancelled`.
  void cancel();
  // The writer has ended: later pushes are refused.
  void consumer_gone();
  // Wakes the writer to send an acknowledgement for what was written at once.
  void want_ack();

  bool empty();

  // Waits up to `timeout` and moves every waiting chunk into `out`; the writer then writes them and
  // calls done_writing, and nothing is written at once meanwhile.
  Take take(std::deque<Chunk>& out, std::chrono::milliseconds timeout);
  void done_writing();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Chunk> chunks_;
  std::size_t bytes_ = 0;
  bool writing_ = false;  // the writer has taken chunks and not written them yet
  bool writing_at_once_ = false;  // bytes are being written at once
  std::condition_variable settled_;
  bool ack_wanted_ = false;
  bool write_failed_ = false;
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
  std::atomic<std::uint64_t> messages{0};  // data messages whose bytes are all written
  std::atomic<std::uint64_t> ack_total{0};     // the total the last acknowledgement sent carried
  std::atomic<std::uint64_t> ack_messages{0};  // `messages` when it was sent
  std::atomic<bool> alive{true};          // cleared when the connection stops
  std::atomic<bool> opened;               // the far end is connected
  std::atomic<bool> writer_running{true};
  // Data for it went through the session loop once, so all later data must too, behind it.
  std::atomic<bool> detoured{false};
  ChunkQueue chunks;

  // Raises `acked` to min(upto, sent) unless it is already there.
  void acknowledge(std::uint64_t upto);

  // What this side owes the other: an acknowledgement once a quarter of the window, or of the
  // messages the sender may have unacknowledged, is written and not yet acknowledged. Sooner ones
  // ride along with data going back, or follow when the connection goes quiet.
  bool ack_due() const;
  // The total to acknowledge now, when it is more than the last acknowledgement sent; whoever
  // gets it sends it.
  std::optional<std::uint64_t> claim_ack();
  // Wakes whoever waits for `opened`, the window or the end.
  void wake();
  template <class Predicate>
  void wait_for(std::chrono::steady_clock::time_point deadline, Predicate ready) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, ready);
  }

  // Viewer: when the host's answer is due; the connection's reader ends it past then.
  void expect_answer_by(std::chrono::steady_clock::time_point when) {
    answer_by_.store(when.time_since_epoch().count());
    wake();
  }
  std::optional<std::chrono::steady_clock::time_point> answer_by() const {
    auto ticks = answer_by_.load();
    if (ticks == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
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
  std::atomic<std::chrono::steady_clock::rep> answer_by_{0};  // 0: no answer awaited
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
  // The connection's own descriptor, for bytes written at once; open while this lives.
  int fd() const { return socket_.get(); }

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
