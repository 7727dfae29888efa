/*
 * Moves one forwarded connection's received bytes into its local socket and keeps the counters
 * both directions use for flow control. Backlog serializes every socket write under its lock:
 * deliver writes straight from the caller's buffers when nothing waits and copies only the rest,
 * and flush lets the connection's thread drain that copy once the socket has room. ConnState holds
 * the atomic totals; acknowledgement totals are only ever raised, so concurrent senders never
 * lower them, and an eventfd wakes the thread when state it waits on changes. Conn::halt stops the
 * backlog, shuts the socket and wakes the thread, and join then waits until the thread reports it
 * is done.
 */
#include "tunnel/conn.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "tavrik-session/tunnel/forwarder.hpp"

namespace tavrik_session::tunnel {
namespace {

// Raises `value` to `to` unless it is already there; gives what it held before.
std::uint64_t raise(std::atomic<std::uint64_t>& value, std::uint64_t to) {
  // compare_exchange_weak reloads `before` on failure, so the loop ends once our value is stored
  // or another thread has stored one at least as high. Example: 5 raised to 8 stores 8 and returns
  // 5, while 9 stays 9 and returns 9; callers compare the result with `to` to learn whether they
  // raised it.
  std::uint64_t before = value.load();
  while (before < to && !value.compare_exchange_weak(before, to)) {
  }
  return before;
}

}  // namespace

Backlog::Push Backlog::deliver(std::span<const std::span<const std::uint8_t>> messages, std::size_t limit,
                               Counts counts, bool& now_waiting) {
  std::lock_guard lock(mutex_);
  now_waiting = false;
  if (input_closed_ || cancelled_) return Push::closed;
  std::size_t total = 0;
  for (auto message : messages) total += message.size();
  // A batch is taken or refused whole; one that would go over the limit is never split.
  if (bytes_ + total > limit) return Push::full;
  const bool was_waiting = !chunks_.empty();
  // Nothing may overtake bytes already waiting, so the whole batch is copied behind them; after a
  // failure it is copied but not written. `now_waiting` stays false because the thread is already
  // watching the socket.
  if (was_waiting || failed_) {
    // Whatever waited goes first.
    for (auto message : messages) {
      if (!message.empty()) chunks_.emplace_back(message.begin(), message.end());
    }
    bytes_ += total;
    if (!failed_) write_waiting(counts);
    return Push::taken;
  }
  std::size_t written = write_some(messages, counts);
  // Maps the bytes written onto the messages in order. Example: with messages of 5 and 7 bytes and
  // 8 written, the first is counted and the 4 bytes of the second from offset 3 wait. Messages
  // beyond max_messages_at_once were not in the write, so they wait whole.
  for (auto message : messages) {
    if (message.empty()) continue;
    if (written >= message.size()) {
      written -= message.size();
      counts.messages.fetch_add(1);
      continue;
    }
    chunks_.emplace_back(message.begin() + static_cast<std::ptrdiff_t>(written), message.end());
    bytes_ += message.size() - written;
    written = 0;
    now_waiting = true;
  }
  return Push::taken;
}

void Backlog::flush(Counts counts) {
  std::lock_guard lock(mutex_);
  if (!cancelled_ && !failed_) write_waiting(counts);
}

std::size_t Backlog::write_some(std::span<const std::span<const std::uint8_t>> messages, Counts counts) {
  std::array<iovec, max_messages_at_once> parts;
  msghdr header{};
  header.msg_iov = parts.data();
  for (auto message : messages.first(std::min(messages.size(), parts.size()))) {
    if (message.empty()) continue;
    // Empty messages are skipped, so one write carries at most 64 non-empty parts, all from the
    // first 64 messages.
    parts[header.msg_iovlen++] = {const_cast<std::uint8_t*>(message.data()), message.size()};
  }
  ssize_t n;
  do {
    // MSG_DONTWAIT keeps the lock from being held while the socket is full, and MSG_NOSIGNAL makes
    // a closed peer give EPIPE instead of raising SIGPIPE. EINTR is retried; EAGAIN only means
    // there is no room yet.
    n = ::sendmsg(fd_, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) failed_ = true;
    return 0;
  }
  counts.bytes.fetch_add(static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

void Backlog::write_waiting(Counts counts) {
  while (!chunks_.empty()) {
    const Chunk& front = chunks_.front();
    // One write per chunk, resuming from where a partial write stopped.
    const std::span<const std::uint8_t> rest = std::span(front).subspan(front_written_);
    const std::size_t taken = write_some(std::span(&rest, 1), counts);
    bytes_ -= taken;
    front_written_ += taken;
    if (front_written_ < front.size()) return;  // the socket is full, or refused
    counts.messages.fetch_add(1);
    chunks_.pop_front();
    front_written_ = 0;
  }
}

bool Backlog::waiting() {
  std::lock_guard lock(mutex_);
  return !chunks_.empty() && !cancelled_;
}

void Backlog::close_input() {
  std::lock_guard lock(mutex_);
  input_closed_ = true;
}

void Backlog::cancel() {
  // Declared before the lock, so the dropped chunks are freed only after the lock has been
  // released.
  std::deque<Chunk> dropped;
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  dropped.swap(chunks_);
  bytes_ = 0;
}

bool Backlog::failed() {
  std::lock_guard lock(mutex_);
  return failed_;
}

// `backlog` is declared before `socket_`, so it reads the descriptor from the parameter before the
// parameter is moved away.
ConnState::ConnState(std::uint16_t id, std::string target, bool opened, tavrik_base::Fd socket,
                     tavrik_base::Fd wake)
    : id(id),
      target(std::move(target)),
      opened(opened),
      backlog(socket.get()),
      socket_(std::move(socket)),
      wake_(std::move(wake)) {}

void ConnState::wake() const {
  const std::uint64_t one = 1;
  // A full counter already wakes the thread; nothing else can go wrong with an eventfd.
  (void)!::write(wake_.get(), &one, sizeof one);
}

void ConnState::acknowledge(std::uint64_t upto) {
  // The total is clamped to `sent`, and the thread is woken only when this call actually raised
  // `acked`.
  const std::uint64_t limit = std::min(upto, sent.load());
  // Only a thread that waits for room in the window needs telling; one that reads sees it.
  if (raise(acked, limit) < limit && waits_to_read.load()) wake();
}

bool ConnState::ack_due() const {
  return written.load() - ack_total.load() >= kWindow / 4 ||
         messages.load() - ack_messages.load() >= kMaxUnackedMessages / 4;
}

std::optional<std::uint64_t> ConnState::claim_ack() {
  const std::uint64_t total = written.load();
  const std::uint64_t counted = messages.load();
  // Only the caller whose raise moved ack_total gets the total, so concurrent callers do not both
  // send the same acknowledgement.
  if (raise(ack_total, total) >= total) return std::nullopt;
  ack_messages.store(counted);
  return total;
}

std::optional<ConnState::Owed> ConnState::ack_owed() const {
  const Owed owed{written.load(), messages.load()};
  if (owed.total <= ack_total.load()) return std::nullopt;
  return owed;
}

void ConnState::ack_sent(Owed owed) {
  // Raised only: a sender that claimed a later total meanwhile keeps it.
  raise(ack_total, owed.total);
  raise(ack_messages, owed.messages);
}

bool ConnState::mark_peer_closed(std::string reason) {
  {
    std::lock_guard lock(mutex_);
    // Only the first caller stores its reason; every later caller gets false. The backlog then
    // stops taking input but keeps writing what already waits.
    if (peer_closed_.load()) return false;
    peer_reason_ = std::move(reason);
    peer_closed_.store(true);
  }
  backlog.close_input();
  wake();
  return true;
}

std::string ConnState::peer_reason() const {
  std::lock_guard lock(mutex_);
  return peer_reason_;
}

void ConnState::thread_started() {
  std::lock_guard lock(mutex_);
  thread_ = std::this_thread::get_id();
}

void ConnState::thread_done() {
  {
    std::lock_guard lock(mutex_);
    thread_done_ = true;
  }
  done_changed_.notify_all();
}

void ConnState::wait_thread_done() {
  std::unique_lock lock(mutex_);
  // Waiting from the connection's own thread would never end, so this returns at once.
  if (thread_ == std::this_thread::get_id()) return;
  done_changed_.wait(lock, [&] { return thread_done_; });
}

void Conn::halt() {
  state_->alive.store(false);
  // cancel returns only after any write under way has finished; the wake below lets a thread
  // waiting on its eventfd see that `alive` was cleared.
  state_->backlog.cancel();
  ::shutdown(socket_.get(), SHUT_RDWR);
  state_->wake();
}

void Conn::join() { state_->wait_thread_done(); }

void join_others(std::vector<std::thread>& threads) {
  for (auto& thread : threads) {
    // Joining the calling thread would throw std::system_error, so that thread is detached
    // instead.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

}  // namespace tavrik_session::tunnel
