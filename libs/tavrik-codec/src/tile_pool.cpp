/*
 * Runs one piece of work on the calling thread as lane 0 and on each helper as lanes 1 and up,
 * coordinated through one mutex-guarded block. run publishes the work and bumps a round; each
 * helper runs its lane outside the lock and counts itself out, and the last one wakes run. The
 * destructor raises a stop flag and joins every helper.
 */
#include "tile_pool.hpp"

#include <string>

#include <tavrik-base/thread.hpp>

namespace tavrik_codec::detail {

TilePool::TilePool(std::size_t helpers) {
  // Stopping at the first spawn that fails keeps the lanes contiguous, and run waits for exactly
  // threads_.size() helpers.
  for (std::size_t lane = 1; lane <= helpers; ++lane) {
    auto thread = tavrik_base::spawn_named("tavrik-encode-" + std::to_string(lane),
                                           [shared = shared_, lane] { helper(shared, lane); });
    if (!thread) break;
    threads_.push_back(std::move(*thread));
  }
}

TilePool::~TilePool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->start.notify_all();
  for (std::thread& t : threads_) t.join();
}

void TilePool::helper(const std::shared_ptr<Shared>& shared, std::size_t lane) {
  std::uint64_t seen = 0;
  std::unique_lock lock(shared->mutex);
  for (;;) {
    // Waiting on the round moving, not on a notify alone, means a round published before this
    // helper reached the wait is still seen.
    shared->start.wait(lock, [&] { return shared->stopping || shared->round != seen; });
    if (shared->stopping) return;
    seen = shared->round;
    const auto* work = shared->work;
    lock.unlock();
    std::exception_ptr failure;
    try {
      (*work)(lane);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !shared->failure) shared->failure = failure;
    // Only the first exception of a round is kept; the last helper out wakes run.
    if (--shared->busy == 0) shared->finished.notify_one();
  }
}

void TilePool::run(const std::function<void(std::size_t)>& work) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->work = &work;
    shared_->busy = threads_.size();
    shared_->failure = nullptr;
    ++shared_->round;
  }
  shared_->start.notify_all();

  std::exception_ptr failure;
  try {
    work(0);
  } catch (...) {
    failure = std::current_exception();
  }
  // The helpers use what `work` refers to until they are done, whatever happened here.
  std::unique_lock lock(shared_->mutex);
  shared_->finished.wait(lock, [&] { return shared_->busy == 0; });
  shared_->work = nullptr;
  // The caller's own exception takes precedence over any a helper recorded.
  if (!failure) failure = shared_->failure;
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tavrik_codec::detail
