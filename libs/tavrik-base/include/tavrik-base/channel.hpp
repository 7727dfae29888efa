#pragma once
// A multi-producer, single-consumer queue between threads, bounded, unbounded, or held to a rule
// of the owner's that decides what each send does (queue the item, merge or drop it, or wait).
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

// What a channel's rule does with one item sent: queue it (as the rule may have changed it),
// absorb it (merged into one already queued, or dropped and counted: the send has done its work
// all the same), or have the sender wait until the receiver has taken something.
enum class Admit { queue, absorb, wait };

// A channel's own rule, consulted under the channel's lock, so it needs no lock of its own: for
// every item sent, and for every item the receiver takes. It replaces the capacity: whatever it
// queues is queued. It must answer `wait` only while something is queued (else nothing would
// wake the sender), and leave the item unchanged when it does.
template <class T>
class QueueRule {
 public:
  virtual ~QueueRule() = default;
  virtual Admit admit(T& item) = 0;
  // As the receiver takes `item`: the rule forgets it, and may complete it (what it absorbed
  // into it since it was queued).
  virtual void taking(T& item) = 0;
};

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::unique_ptr<QueueRule<T>> rule;
  std::size_t senders = 0;
  bool receiver_alive = true;

  // With the lock held.
  Admit admit(T& item) {
    Admit admitted = Admit::queue;
    if (rule) {
      admitted = rule->admit(item);
    } else if (capacity != 0 && queue.size() >= capacity) {
      admitted = Admit::wait;
    }
    if (admitted == Admit::queue) queue.push_back(std::move(item));
    return admitted;
  }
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

  // Blocks while a bounded queue is full, or while the rule has the sender wait. Fails (returning
  // false) once the receiver is gone.
  bool send(T item) const {
    return send_with(item, [](auto& lock, auto& ready, auto pred) {
      ready.wait(lock, pred);
      return true;
    }) == TrySend::queued;
  }

  // Moves from `item` only when it was queued (or the rule absorbed it), which both read `queued`.
  TrySend try_send(T& item) const {
    return send_with(item, [](auto&, auto&, auto pred) { return pred(); });
  }
  TrySend try_send(T&& item) const { return try_send(item); }

  // As `send`, but waits for room only until `deadline`: `full` then, with `item` kept.
  TrySend send_until(T& item, std::chrono::steady_clock::time_point deadline) const {
    return send_with(item, [&](auto& lock, auto& ready, auto pred) { return ready.wait_until(lock, deadline, pred); });
  }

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
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> ruled_channel(std::unique_ptr<QueueRule<U>>);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

  // `wait(lock, condition, pred)` waits on the condition until `pred` holds, or gives up
  // (returning false). The item is offered again each time the receiver has taken one.
  template <class Wait>
  TrySend send_with(T& item, Wait wait) const {
    if (!state_) return TrySend::disconnected;
    std::unique_lock lock(state_->mutex);
    Admit admitted = Admit::wait;
    auto settled = [&] {
      if (!state_->receiver_alive) return true;
      admitted = state_->admit(item);
      return admitted != Admit::wait;
    };
    if (!wait(lock, state_->not_full, settled)) return TrySend::full;
    if (!state_->receiver_alive) return TrySend::disconnected;
    lock.unlock();
    if (admitted == Admit::queue) state_->not_empty.notify_one();
    return TrySend::queued;
  }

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
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> ruled_channel(std::unique_ptr<QueueRule<U>>);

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
    if (state_->rule) state_->rule->taking(item);
    const bool was_bounded = state_->capacity != 0;
    const bool ruled = state_->rule != nullptr;
    lock.unlock();
    // Each sender waiting under a rule may wait for something else: all look again.
    if (ruled) {
      state_->not_full.notify_all();
    } else if (was_bounded) {
      state_->not_full.notify_one();
    }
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

// A channel whose sends `rule` decides.
template <class T>
std::pair<Sender<T>, Receiver<T>> ruled_channel(std::unique_ptr<QueueRule<T>> rule) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->rule = std::move(rule);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tavrik_base
