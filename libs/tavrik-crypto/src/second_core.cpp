#include "second_core.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "tavrik-base/thread.hpp"

namespace tavrik_crypto::detail {
namespace {

// How long the thread looks for the next batch or task once it has finished one, before it
// sleeps. The gap between a stream's batches is often longer than 50 us (the owner reads and
// writes its sockets in it), and a thread woken from sleep arrives late and leaves the start of
// the batch to the owner; but watching takes a core that other work may need. So the thread
// watches long only while it has had its core to itself: once the scheduler has taken the core
// from it, it keeps to the short watch until that has not happened for `calm_batches` batches in
// a row. On a crowded machine a short watch carried a tunnel 3-4% faster than a 50 us one did.
constexpr auto keep_watching = std::chrono::microseconds(200);
constexpr auto keep_watching_crowded = std::chrono::microseconds(10);
constexpr int calm_batches = 16;

// How often the scheduler has taken the core from the calling thread; the same count throughout
// where the system does not say, and the thread then always watches long.
long times_preempted() {
#ifdef RUSAGE_THREAD
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) == 0) return usage.ru_nivcsw;
#endif
  return 0;
}

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

std::unique_ptr<SecondCore> SecondCore::start(const std::array<std::uint8_t, 32>& key, Task task) {
  auto aead = Aead::create(key);
  if (!aead) return nullptr;
  std::unique_ptr<SecondCore> core(new SecondCore(std::move(*aead), task));
  auto thread =
      tavrik_base::spawn_named(task == Task::Seal ? "tavrik-seal" : "tavrik-open", [c = core.get()] { c->run(); });
  if (!thread) return nullptr;
  core->thread_ = std::move(*thread);
  return core;
}

SecondCore::~SecondCore() {
  state_.store(Quit);
  ring();
  if (thread_.joinable()) thread_.join();
}

// Both sequentially consistent, against run()'s store to `asleep` and load of `bell_`: either the
// thread sees the new bell before it sleeps, or this sees that it sleeps and wakes it.
void SecondCore::ring() {
  bell_.fetch_add(1);
  if (asleep_.load()) bell_.notify_one();
}

bool SecondCore::has_work() const {
  const int s = state_.load(std::memory_order_acquire);
  return s == Given || s == Quit || aside_.load(std::memory_order_acquire) == TaskGiven;
}

void SecondCore::aside(void (*fn)(void*), void* arg) {
  aside_fn_ = fn;
  aside_arg_ = arg;
  aside_.store(TaskGiven);
  ring();
}

void SecondCore::wait_aside() {
  int s = TaskGiven;
  if (aside_.compare_exchange_strong(s, NoTask, std::memory_order_acq_rel)) {
    aside_fn_(aside_arg_);  // the thread never came to it
    return;
  }
  while ((s = aside_.load(std::memory_order_acquire)) == TaskRunning) aside_.wait(s, std::memory_order_acquire);
  aside_.store(NoTask, std::memory_order_relaxed);
}

void SecondCore::begin() {
  if (outcome_size_ < batch_.size()) {
    outcome_size_ = batch_.size();
    outcome_ = std::make_unique<std::atomic<Outcome>[]>(outcome_size_);
  }
  for (std::size_t i = 0; i < batch_.size(); ++i) outcome_[i].store(Outcome::Pending, std::memory_order_relaxed);
  next_.store(0, std::memory_order_relaxed);
  state_.store(Given);
  ring();
}

bool SecondCore::do_one(Aead& aead) {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  if (i >= batch_.size()) return false;
  const RecordWork& record = batch_[i];
  Outcome outcome = Outcome::Done;
  if (task_ == Task::Seal) {
    if (record.pieces.empty()) aead.seal(record.nonce, {}, record.in, record.length, record.out);
    else aead.seal(record.nonce, {}, record.pieces, record.length, record.out);
  } else if (!aead.open(record.nonce, {}, record.in, record.length, record.out)) {
    outcome = Outcome::Refused;
  }
  outcome_[i].store(outcome, std::memory_order_release);
  return true;
}

void SecondCore::finish() {
  int s = Given;
  if (state_.compare_exchange_strong(s, Idle, std::memory_order_acq_rel)) return;  // it never started
  while ((s = state_.load(std::memory_order_acquire)) != Done) state_.wait(s, std::memory_order_acquire);
  state_.store(Idle, std::memory_order_relaxed);
}

void SecondCore::run() {
  long preempted = times_preempted();
  int calm = 0;  // batches in a row during which the core stayed with this thread
  for (;;) {
    const unsigned bell = bell_.load();
    int s = state_.load(std::memory_order_acquire);
    if (s == Quit) return;
    // A batch the owner took back before this thread came to it is left alone.
    if (s == Given && state_.compare_exchange_strong(s, Working, std::memory_order_acq_rel)) {
      while (do_one(aead_)) {
      }
      state_.store(Done, std::memory_order_release);
      state_.notify_one();
    } else if (int a = TaskGiven; aside_.compare_exchange_strong(a, TaskRunning, std::memory_order_acq_rel)) {
      aside_fn_(aside_arg_);
      aside_.store(TaskDone, std::memory_order_release);
      aside_.notify_one();
    } else {
      asleep_.store(true);
      if (bell_.load() == bell) bell_.wait(bell);
      asleep_.store(false);
      continue;
    }
    // A stream of batches (a tunnel's, a file's) gives the next one soon: watching for it finds it
    // sooner than being woken would, and spares the owner the system call that wakes a sleeping
    // thread. For how long, see `keep_watching`.
    const long preempted_now = times_preempted();
    // Counted no further than it matters, so that a stream of days never overflows it.
    calm = preempted_now == preempted ? std::min(calm + 1, calm_batches) : 0;
    preempted = preempted_now;
    const auto until =
        std::chrono::steady_clock::now() + (calm >= calm_batches ? keep_watching : keep_watching_crowded);
    for (int turn = 0;; ++turn) {
      if (has_work()) break;
      if (turn % 64 == 63 && std::chrono::steady_clock::now() >= until) break;
      pause_briefly();
    }
  }
}

}  // namespace tavrik_crypto::detail
