#pragma once
// A thread that seals or opens records of a large batch alongside the caller's thread: one core
// seals about 1.4 GB/s (with AVX2), which is less than a loopback or fast LAN connection carries
// once the socket copies are counted, so a large message is shared between two. Both threads take
// the batch's records in order, one at a time, so a second thread that is slow to run (a busy
// machine) only leaves more of the work to the caller.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "tavrik-crypto/noise.hpp"

namespace tavrik_crypto::detail {

// One record: `length` bytes at `in` (the plaintext when sealing, the body with its tag when
// opening), or in `pieces` when sealing a plaintext that lies in several places, into `out`, under
// `nonce`.
struct RecordWork {
  const std::uint8_t* in = nullptr;
  std::size_t length = 0;
  std::uint8_t* out = nullptr;
  std::uint64_t nonce = 0;
  std::span<const std::span<const std::uint8_t>> pieces = {};
};

class SecondCore {
 public:
  enum class Task : std::uint8_t { Seal, Open };
  enum class Outcome : std::uint8_t { Pending, Done, Refused };  // Refused: did not authenticate

  // A thread with a cipher context of its own on `key`; null when either cannot be had, and the
  // caller then does all the work itself.
  static std::unique_ptr<SecondCore> start(const std::array<std::uint8_t, 32>& key, Task task);
  ~SecondCore();  // stops and joins the thread

  SecondCore(const SecondCore&) = delete;
  SecondCore& operator=(const SecondCore&) = delete;

  // The records of the next batch, filled by the caller before begin().
  std::vector<RecordWork>& batch() { return batch_; }
  // Sets the second thread to work on the batch and returns at once. The batch and its buffers
  // stay untouched by the caller, except through do_one(), until finish() returns.
  void begin();
  // Takes the next record nobody has taken and does it on the calling thread (with the caller's
  // own context); false when every record has been taken.
  bool do_one(Aead& aead);
  Outcome outcome(std::size_t record) const { return outcome_[record].load(std::memory_order_acquire); }
  // Waits until the second thread has left the batch (at once when it never came to it).
  void finish();

  // Has the second thread run `fn(arg)` once it has no batch to work on, and returns at once; a
  // batch given meanwhile goes first. One at a time: wait_aside() before the next.
  void aside(void (*fn)(void*), void* arg);
  // Returns once the task given to aside() has run (at once when there is none). A task the
  // second thread has not begun is taken back and run on the calling thread, so that a second
  // thread that is slow to get a core (a busy machine) holds nobody up.
  void wait_aside();

 private:
  enum State : int { Idle, Given, Working, Done, Quit };
  enum AsideState : int { NoTask, TaskGiven, TaskRunning, TaskDone };
  SecondCore(Aead aead, Task task) : aead_(std::move(aead)), task_(task) {}
  void run();
  void ring();            // after something new for the thread: wakes it if it sleeps
  bool has_work() const;  // a batch, a task or the order to quit

  Aead aead_;
  Task task_;
  std::atomic<int> state_{Idle};
  std::atomic<bool> asleep_{false};  // the thread waits on `bell_`, and begin() or aside() must wake it
  std::atomic<unsigned> bell_{0};    // rung whenever there is something new for the thread
  std::atomic<int> aside_{NoTask};
  void (*aside_fn_)(void*) = nullptr;
  void* aside_arg_ = nullptr;
  std::vector<RecordWork> batch_;
  std::atomic<std::size_t> next_{0};
  std::unique_ptr<std::atomic<Outcome>[]> outcome_;
  std::size_t outcome_size_ = 0;
  std::thread thread_;
};

}  // namespace tavrik_crypto::detail
