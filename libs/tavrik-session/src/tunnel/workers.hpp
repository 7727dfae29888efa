#pragma once
// The threads that run forwarded connections and dial open requests ("tavrik-tunnel"). A thread
// whose job is done waits a while for the next one, so that a program opening connection after
// connection has each run on a thread that is already there instead of one started for it.
//
// There are never more of them than the owner gives: a job that comes while that many are busy
// waits for the first of them to be done with its job. The forwarder gives as many as connections
// may be open, and counts a dial as open until its thread is done with it, so a job only waits
// for a thread that is finishing one whose connection has already ended.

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

  // At most `most` threads at once (one at least).
  static std::shared_ptr<Workers> create(std::size_t most) { return std::shared_ptr<Workers>(new Workers(most)); }

  // Runs the job on a waiting thread, or on a new one while fewer than the most run, or else on
  // the first thread done with its job; false when the workers were stopped, or no thread runs
  // and none can be started.
  bool run(std::move_only_function<void()> job);
  // Waiting threads end at once; busy ones when their job is done and no job waits.
  void stop();

 private:
  explicit Workers(std::size_t most) : most_(most == 0 ? 1 : most) {}
  void work(std::move_only_function<void()> job);

  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t threads_ = 0;  // running, busy or waiting
  std::size_t waiting_ = 0;  // threads waiting for a job
  bool stopped_ = false;
};

}  // namespace tavrik_session::tunnel
