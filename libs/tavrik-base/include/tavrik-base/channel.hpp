#pragma once
// A multi-producer, single-consumer queue between threads, bounded or unbounded.
//
// Senders are counted handles: the receiver sees `disconnected` only once every sender is gone
// and everything already queued has been taken. Destroying the receiver destroys what is queued
// at once and wakes blocked senders, whose sends then fail.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrik_base {

enum class RecvError { timeout, disconnected };
enum class TrySend { queued, full, disconnected };

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Blocks while a bounded queue is full. Fails (returning false) once the receiver is gone.
  bool send(T item) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(item));
    lock.unlock();
    state_->not_empty.notify_one();
    return true;
  }

  // Moves from `item` only when it was queued.
  TrySend try_send(T& item) const {
    if (!state_) return TrySend::disconnected;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return TrySend::disconnected;
    if (state_->full()) return TrySend::full;
    state_->queue.push_back(std::move(item));
    lock.unlock();
    state_->not_empty.notify_one();
    return TrySend::queued;
  }
  TrySend try_send(T&& item) const { return try_send(item); }

  // True while a receiver exists to take what is sent.
  bool connected() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks until an item arrives; `disconnected` once every sender is gone and the queue is empty.
  std::expected<T, RecvError> recv() {
    return wait_with([&](auto& lock, auto pred) {
      state_->not_empty.wait(lock, pred);
      return true;
    });
  }

  std::expected<T, RecvError> try_recv() {
    return wait_with([](auto&, auto pred) { return pred(); });
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    return wait_with([&](auto& lock, auto pred) { return state_->not_empty.wait_until(lock, deadline, pred); });
  }

  // Waits, at most `timeout`, until an item can be taken or every sender is gone, without taking
  // it: for a receiver that must take items only while it holds a lock of its own. False on
  // time-out.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->not_empty.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
  }

  // Items waiting right now (for statistics; racy by nature).
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  template <class Wait>
  std::expected<T, RecvError> wait_with(Wait wait) {
    if (!state_) return std::unexpected(RecvError::disconnected);
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return !state_->queue.empty() || state_->senders == 0; };
    if (!wait(lock, ready)) return std::unexpected(RecvError::timeout);
    if (state_->queue.empty()) return std::unexpected(RecvError::disconnected);
    T item = std::move(state_->queue.front());
    state_->queue.pop_front();
    bool was_bounded = state_->capacity != 0;
    lock.unlock();
    if (was_bounded) state_->not_full.notify_one();
    return item;
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->not_full.notify_all();
    state_.reset();
    // `dropped` is destroyed here, outside the lock: an item's destructor may take other locks.
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity 0 makes an unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(0);
}

}  // namespace tavrik_base
