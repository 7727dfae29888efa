#include "tavrik-relay/threads.hpp"

#include <atomic>
#include <cerrno>
#include <memory>

namespace tavrik_relay {
namespace {

std::atomic<int> g_fail_threads{0};

bool take_injected_failure() {
  int n = g_fail_threads.load();
  while (n > 0) {
    if (g_fail_threads.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

using Body = std::move_only_function<void()>;

extern "C" void* run_body(void* raw) {
  std::unique_ptr<Body> body(static_cast<Body*>(raw));
  try {
    (*body)();
  } catch (...) {
    // Connection code reports failures as values; nothing may reach std::terminate.
  }
  return nullptr;
}

std::expected<pthread_t, tavrik_base::OsError> start(Body body, bool detached) {
  if (take_injected_failure()) return std::unexpected(tavrik_base::OsError::from_code(EAGAIN));
  auto owned = std::make_unique<Body>(std::move(body));
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(tavrik_base::OsError::from_code(e));
  pthread_attr_setstacksize(&attr, kThreadStack);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int e = pthread_create(&thread, &attr, run_body, owned.get());
  pthread_attr_destroy(&attr);
  if (e != 0) return std::unexpected(tavrik_base::OsError::from_code(e));
  owned.release();  // the thread owns it now
  return thread;
}

}  // namespace

std::expected<void, tavrik_base::OsError> start_detached(Body body) {
  auto started = start(std::move(body), true);
  if (!started) return std::unexpected(started.error());
  return {};
}

std::expected<Joinable, tavrik_base::OsError> Joinable::start(Body body) {
  auto started = tavrik_relay::start(std::move(body), false);
  if (!started) return std::unexpected(started.error());
  return Joinable(*started);
}

void Joinable::join() {
  if (!running_) return;
  running_ = false;
  pthread_join(thread_, nullptr);
}

namespace testing {
void fail_next_threads(int count) { g_fail_threads.store(count); }
}  // namespace testing

}  // namespace tavrik_relay
