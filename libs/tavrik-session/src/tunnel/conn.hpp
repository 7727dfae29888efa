#pragma once
// One forwarded connection: the state its thread shares with the forwarder and the link's reader,
// the received bytes its local socket has not taken yet, and the record the forwarder's table
// holds.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavrik-base/fd.hpp"

namespace tavrik_session::tunnel {

using Chunk = std::vector<std::uint8_t>;

// Said when a connection cannot have the descriptors its thread needs.
inline constexpr std::string_view kNotSplit = "the forwarded connection could not be split";

// Set on the threads the tunnels own (a connection's, a listener, a dial): they exist to move
// bytes and may wait on the connection, so they write to it themselves.
inline thread_local bool moves_tunnel_bytes = false;

// Received bytes on their way to the local socket. Every write to the socket happens here, under
// one lock and without waiting for the socket, by whoever has bytes for it (the link's reader as
// they arrive, the connection's thread once the socket has room again), so they keep their order.
// What the socket does not take waits, bounded in bytes rather than in messages: many small
// messages inside the window are as healthy as a few large ones.
class Backlog {
 public:
  enum class Push { taken, full, closed };
  // One write takes at most this many messages; the rest of a longer run waits for the next.
  static constexpr std::size_t max_messages_at_once = 64;
  // Written totals: bytes as they go, and each message once all of it has gone.
  struct Counts {
    std::atomic<std::uint64_t>& bytes;
    std::atomic<std::uint64_t>& messages;
  };

  explicit Backlog(int fd) : fd_(fd) {}

  // Writes the messages behind whatever waits, as much as the socket takes now; a copy of the
  // rest waits. With nothing waiting they go to the socket straight from where they lie, together
  // in one write, so bytes the socket takes at once are never copied. `full` when what waits would
  // then be more than `limit` bytes, `closed` once no more input is taken; nothing is taken unless
  // `taken`. `now_waiting` says that bytes wait where none did, so the connection's thread must
  // watch the socket for room.
  Push deliver(std::span<const std::span<const std::uint8_t>> messages, std::size_t limit, Counts counts,
               bool& now_waiting);
  // Writes what waits, as much as the socket takes now.
  void flush(Counts counts);

  bool waiting();
  // No more chunks will come; what waits is still written.
  void close_input();
  // The connection stops: nothing more is taken or written. Returns once no write is under way.
  void cancel();
  // The socket refused a write: the connection's thread ends the connection.
  bool failed();

 private:
  // With the lock held: writes waiting chunks from the front until the socket is full.
  void write_waiting(Counts counts);
  // With the lock held: one write of as much of the messages, in order, as the socket takes now; 0
  // when it takes nothing or refuses (which marks the backlog failed).
  std::size_t write_some(std::span<const std::span<const std::uint8_t>> messages, Counts counts);

  const int fd_;
  std::mutex mutex_;
  std::deque<Chunk> chunks_;
  std::size_t front_written_ = 0;  // bytes of the front chunk already written
  std::size_t bytes_ = 0;          // waiting, not yet written
  bool input_closed_ = false;
  bool cancelled_ = false;
  bool failed_ = false;
};

// Shared by the forwarder, the link's reader and the connection's thread; outlives the table
// entry as long as the thread still runs.
struct ConnState {
  // `socket` is the connection's own descriptor for its thread and its backlog; `wake` an
  // eventfd its thread watches beside it.
  ConnState(std::uint16_t id, std::string target, bool opened, tavrik_base::Fd socket, tavrik_base::Fd wake);

  const std::uint16_t id;
  const std::string target;  // "{host}:{port}" of the far end, for notices

  std::atomic<std::uint64_t> sent{0};          // read from the local socket and sent as data
  std::atomic<std::uint64_t> acked{0};         // the highest total the other side acknowledged, at most `sent`
  std::atomic<std::uint64_t> written{0};       // received and written to the local socket
  std::atomic<std::uint64_t> messages{0};      // data messages whose bytes are all written
  std::atomic<std::uint64_t> ack_total{0};     // the total the last acknowledgement sent carried
  std::atomic<std::uint64_t> ack_messages{0};  // `messages` when it was sent
  std::atomic<bool> alive{true};               // cleared when the connection stops
  std::atomic<bool> opened;                    // the far end is connected
  Backlog backlog;

  int fd() const { return socket_.get(); }
  int wake_fd() const { return wake_.get(); }
  Backlog::Counts counts() { return {written, messages}; }

  // Wakes the connection's thread to look at its state again.
  void wake() const;
  // Raises `acked` to min(upto, sent) unless it is already there, waking the thread when it waits
  // for acknowledgements.
  void acknowledge(std::uint64_t upto);
  // Set by the thread while it waits for acknowledgements (or the opened answer) to read again.
  std::atomic<bool> waits_to_read{false};

  // What this side owes the other: an acknowledgement once a quarter of the window, or of the
  // messages the sender may have unacknowledged, is written and not yet acknowledged. Sooner ones
  // ride along with data going back, or follow when the connection goes quiet.
  bool ack_due() const;
  // The total to acknowledge now, when it is more than the last acknowledgement sent; whoever
  // gets it sends it.
  std::optional<std::uint64_t> claim_ack();
  // For a sender that may fail to send: what an acknowledgement made now would carry, when it is
  // more than the last one sent, claiming nothing; ack_sent() records it once it went. Another
  // sender may send the same total meanwhile, which the other side takes as once.
  struct Owed {
    std::uint64_t total;
    std::uint64_t messages;
  };
  std::optional<Owed> ack_owed() const;
  void ack_sent(Owed owed);

  // Viewer: when the host's answer is due; the connection's thread, started after this is set,
  // ends it past then.
  void expect_answer_by(std::chrono::steady_clock::time_point when) {
    answer_by_.store(when.time_since_epoch().count());
  }
  std::optional<std::chrono::steady_clock::time_point> answer_by() const {
    auto ticks = answer_by_.load();
    if (ticks == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
  }

  // The other side closed (or refused) with `reason`; false when it had already done so. What
  // it sent before is still written; then the thread ends the connection.
  bool mark_peer_closed(std::string reason);
  bool peer_closed() const { return peer_closed_.load(); }
  std::string peer_reason() const;

  // The connection's thread says so first thing, and that it has returned last (or whoever found it
  // could not start says that): Conn::join waits for it.
  void thread_started();
  void thread_done();
  // Waits for the thread to be done, unless it is the calling thread.
  void wait_thread_done();

 private:
  tavrik_base::Fd socket_;
  tavrik_base::Fd wake_;
  mutable std::mutex mutex_;
  std::condition_variable done_changed_;
  std::thread::id thread_;
  bool thread_done_ = false;
  std::atomic<bool> peer_closed_{false};
  std::string peer_reason_;
  std::atomic<std::chrono::steady_clock::rep> answer_by_{0};  // 0: no answer awaited
};

class Conn {
 public:
  Conn(std::shared_ptr<ConnState> state, tavrik_base::Fd socket)
      : state_(std::move(state)), socket_(std::move(socket)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const std::shared_ptr<ConnState>& state() const { return state_; }

  // Clears `alive`, stops the backlog, shuts the socket down both ways and wakes the thread.
  void halt();
  // Waits for the connection's thread to return, unless it is the calling thread (a thread may end
  // the very connection it belongs to).
  void join();
  void stop() {
    halt();
    join();
  }

 private:
  std::shared_ptr<ConnState> state_;
  tavrik_base::Fd socket_;
};

// Joins each thread, except the calling thread itself, which is detached: a thread may end the
// very forwarder it belongs to.
void join_others(std::vector<std::thread>& threads);

}  // namespace tavrik_session::tunnel
