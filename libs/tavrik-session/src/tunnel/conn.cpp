#include "tunnel/conn.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace tavrik_session::tunnel {

ChunkQueue::Push ChunkQueue::push(Chunk chunk, std::size_t limit) {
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

bool ChunkQueue::empty() {
  std::lock_guard lock(mutex_);
  return chunks_.empty();
}

ChunkQueue::Take ChunkQueue::take(std::deque<Chunk>& out, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return cancelled_ || input_closed_ || !chunks_.empty(); });
  if (cancelled_) return Take::cancelled;
  if (!chunks_.empty()) {
    bytes_ = 0;
    if (out.empty()) {
      out.swap(chunks_);
    } else {
      std::move(chunks_.begin(), chunks_.end(), std::back_inserter(out));
      chunks_.clear();
    }
    return Take::chunks;
  }
  return input_closed_ ? Take::drained : Take::timeout;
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
