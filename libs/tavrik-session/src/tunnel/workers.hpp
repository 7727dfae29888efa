#pragma once
// The threads that run forwarded connections and dial open requests ("tavrik-tunnel"). A thread
// whose job is done waits a while for the next one, so that a program opening connection after
// connection has each run on a thread that is already there instead of one started for it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tavrik_session::tunnel {

class Workers : public std::enable_shared_from_this<Workers> {
 public:
  // How long a thread with nothing to do waits for a job before it ends.
  static constexpr std::chrono::seconds kIdleWait{2};

  static std::shared_ptr<Workers> create() { return std::shared_ptr<Workers>(new Workers()); }

  // Runs the job on a waiting thread, or on a new one; false when neither can be had or the
  // workers were stopped.
  bool run(std::move_only_function<void()> job);
  // Waiting threads end at once; busy ones when their job is done.
  void stop();

 private:
  Workers() = default;
  void work(std::move_only_function<void()> job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t waiting_ = 0;  // threads waiting for a job
  bool stopped_ = false;
};

}  // namespace tavrik_session::tunnel
