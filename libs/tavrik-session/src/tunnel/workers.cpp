#include "tunnel/workers.hpp"

#include "tavrik-base/thread.hpp"

namespace tavrik_session::tunnel {

bool Workers::run(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;  // nothing starts once the owner has gone
    // A waiting thread takes it; with none free and no room for another, the next one done does.
    if (waiting_ > jobs_.size() || threads_ >= most_) {
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return true;
    }
    ++threads_;
  }
  auto started = tavrik_base::spawn_detached({"tavrik-tunnel"}, [self = shared_from_this(), job = std::move(job)]() mutable {
    self->work(std::move(job));
  });
  if (started) return true;
  std::lock_guard lock(mutex_);
  --threads_;
  return false;
}

void Workers::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

void Workers::work(std::move_only_function<void()> job) {
  for (;;) {
    job();
    job = nullptr;  // what it held goes now, not when the next job comes
    std::unique_lock lock(mutex_);
    ++waiting_;
    wake_.wait_for(lock, kIdleWait, [&] { return stopped_ || !jobs_.empty(); });
    --waiting_;
    if (jobs_.empty()) {
      --threads_;
      return;
    }
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
}

}  // namespace tavrik_session::tunnel
