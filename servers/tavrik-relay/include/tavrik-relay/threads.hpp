#pragma once
// Threads with a small stack for the relay's thousands of connections. The default 8 MiB stack is
// mostly virtual, but it costs address space and map entries that bound how many threads a busy
// relay can hold; a connection's thread needs a few kilobytes.

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>

#include "tavrik-base/os_error.hpp"

namespace tavrik_relay {

inline constexpr std::size_t kThreadStack = 256 * 1024;

// Starts `body` on a detached thread. On failure the body, and everything it owns, is destroyed
// before this returns.
std::expected<void, tavrik_base::OsError> start_detached(std::move_only_function<void()> body);

// A joinable thread of the same kind; join() waits for it. Joins in its destructor if still running.
class Joinable {
 public:
  static std::expected<Joinable, tavrik_base::OsError> start(std::move_only_function<void()> body);
  Joinable(Joinable&& other) noexcept : thread_(other.thread_), running_(other.running_) { other.running_ = false; }
  Joinable& operator=(Joinable&&) = delete;
  Joinable(const Joinable&) = delete;
  ~Joinable() { join(); }
  void join();

 private:
  Joinable(pthread_t thread) : thread_(thread), running_(true) {}
  pthread_t thread_{};
  bool running_ = false;
};

namespace testing {
// Makes the next `count` thread starts fail as if the system had run out of threads.
void fail_next_threads(int count);
}  // namespace testing

}  // namespace tavrik_relay
