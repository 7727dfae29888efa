#include "tunnel/conn.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "tavrik-session/tunnel/forwarder.hpp"

namespace tavrik_session::tunnel {

ChunkQueue::Push ChunkQueue::push(Chunk& chunk, std::size_t limit) {
  {
    std::lock_guard lock(mutex_);
    if (input_closed_ || cancelled_ || consumer_gone_) return Push::closed;
    if (bytes_ + chunk.size() > limit) return Push::full;
    bytes_ += chunk.size();
    chunks_.push_back(std::move(chunk));
  }
  ready_.notify_one();
  return Push::queued;
}

ChunkQueue::Push ChunkQueue::deliver(Chunk& chunk, std::size_t limit, int fd, std::atomic<std::uint64_t>& written,
                                     std::atomic<std::uint64_t>& messages) {
  std::unique_lock lock(mutex_);
  if (input_closed_ || cancelled_ || consumer_gone_) return Push::closed;
  if (!chunks_.empty() || writing_ || write_failed_) {
    lock.unlock();
    return push(chunk, limit);
  }
  // Nothing waits and the writer is not writing: these bytes are next on the socket. Marked, so
  // that the writer waits rather than write anything before them.
  writing_at_once_ = true;
  lock.unlock();
  ssize_t n;
  do {
    n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  const int error = errno;
  lock.lock();
  writing_at_once_ = false;
  if (n >= 0 && static_cast<std::size_t>(n) == chunk.size()) {
    written.fetch_add(chunk.size());
    messages.fetch_add(1);
    chunk.clear();
  } else if (n < 0 && error != EAGAIN && error != EWOULDBLOCK) {
    write_failed_ = true;
  } else {
    // The socket is full: the writer, which may wait for it, writes the rest.
    const std::size_t taken = n > 0 ? static_cast<std::size_t>(n) : 0;
    written.fetch_add(taken);
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(taken));
    bytes_ += chunk.size();
    chunks_.push_back(std::move(chunk));
  }
  // The writer is woken only when it has something to do; bytes written whole need nothing of it.
  const bool wake = write_failed_ || input_closed_ || ack_wanted_ || !chunks_.empty();
  lock.unlock();
  settled_.notify_all();
  if (wake) ready_.notify_one();
  return Push::queued;
}

void ChunkQueue::settle() {
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [&] { return !writing_at_once_; });
}

void ChunkQueue::close_input() {
  {
    std::lock_guard lock(mutex_);
    input_closed_ = true;
  }
  ready_.notify_one();
}

void ChunkQueue::cancel() {
  std::deque<Chunk> dropped;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    dropped.swap(chunks_);
    bytes_ = 0;
  }
  ready_.notify_one();
}

void ChunkQueue::consumer_gone() {
  std::deque<Chunk> dropped;
  std::lock_guard lock(mutex_);
  consumer_gone_ = true;
  dropped.swap(chunks_);
  bytes_ = 0;
}

void ChunkQueue::want_ack() {
  {
    std::lock_guard lock(mutex_);
    ack_wanted_ = true;
  }
  ready_.notify_one();
}

bool ChunkQueue::empty() {
  std::lock_guard lock(mutex_);
  return chunks_.empty();
}

ChunkQueue::Take ChunkQueue::take(std::deque<Chunk>& out, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Bytes being written at once go first: until they are, there is nothing to take after them.
  ready_.wait_for(lock, timeout, [&] {
    return cancelled_ || (!writing_at_once_ && (write_failed_ || input_closed_ || ack_wanted_ || !chunks_.empty()));
  });
  if (cancelled_) return Take::cancelled;
  if (writing_at_once_) return Take::timeout;
  if (write_failed_) return Take::failed;
  if (!chunks_.empty()) {
    bytes_ = 0;
    ack_wanted_ = false;
    writing_ = true;
    if (out.empty()) {
      out.swap(chunks_);
    } else {
      std::move(chunks_.begin(), chunks_.end(), std::back_inserter(out));
      chunks_.clear();
    }
    return Take::chunks;
  }
  if (ack_wanted_) {
    ack_wanted_ = false;
    return Take::ack;
  }
  return input_closed_ ? Take::drained : Take::timeout;
}

void ChunkQueue::done_writing() {
  std::lock_guard lock(mutex_);
  writing_ = false;
}

bool ConnState::ack_due() const {
  return written.load() - ack_total.load() >= kWindow / 4 ||
         messages.load() - ack_messages.load() >= kMaxUnackedMessages / 4;
}

std::optional<std::uint64_t> ConnState::claim_ack() {
  const std::uint64_t total = written.load();
  const std::uint64_t counted = messages.load();
  std::uint64_t last = ack_total.load();
  while (last < total) {
    if (ack_total.compare_exchange_weak(last, total)) {
      ack_messages.store(counted);
      return total;
    }
  }
  return std::nullopt;
}

void ConnState::acknowledge(std::uint64_t upto) {
  std::uint64_t limit = std::min(upto, sent.load());
  std::uint64_t current = acked.load();
  while (current < limit && !acked.compare_exchange_weak(current, limit)) {
  }
  if (current < limit) wake();
}

void ConnState::wake() {
  // Taking the mutex orders this wake after a waiter's check of its condition.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

bool ConnState::mark_peer_closed(std::string reason) {
  {
    std::lock_guard lock(mutex_);
    if (peer_closed_.load()) return false;
    peer_reason_ = std::move(reason);
    peer_closed_.store(true);
  }
  changed_.notify_all();
  return true;
}

std::string ConnState::peer_reason() const {
  std::lock_guard lock(mutex_);
  return peer_reason_;
}

Conn::~Conn() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.detach();
  }
}

void Conn::keep(std::thread thread) {
  std::lock_guard lock(threads_mutex_);
  if (joined_) {
    thread.detach();
  } else {
    threads_.push_back(std::move(thread));
  }
}

void Conn::halt() {
  state_->alive.store(false);
  state_->chunks.cancel();
  state_->wake();
  ::shutdown(socket_.get(), SHUT_RDWR);
}

void Conn::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    joined_ = true;
    threads.swap(threads_);
  }
  join_others(threads);
}

void join_others(std::vector<std::thread>& threads) {
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

}  // namespace tavrik_session::tunnel
