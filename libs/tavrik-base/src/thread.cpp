/*
 * Starts threads, either joinable through std::thread or detached through pthreads, and runs each
 * body through one wrapper. The wrapper sets the OS name and a thread-local name, then swallows
 * any exception. Both spawn paths first check a test hook that can make upcoming spawns fail with
 * EAGAIN after a chosen number of successes. Failures return as OsError values.
 */
#include "tavrik-base/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>

namespace tavrik_base {
namespace {

// Set only by run_body. It stays empty for unnamed threads and for threads not started here.
thread_local std::string t_name;
std::atomic<int> g_fail_spawns{0};
std::atomic<int> g_spawns_before_failing{0};

// The successes owed are used up first; only once they reach zero is a failure taken. Example:
// fail_next_spawns(2, 1) lets one spawn through, fails the next two, then lets all others through.
// The compare-exchange loops make concurrent spawns each take exactly one unit.
bool take_injected_failure() {
  int before = g_spawns_before_failing.load();
  while (before > 0) {
    if (g_spawns_before_failing.compare_exchange_weak(before, before - 1)) return false;
  }
  int n = g_fail_spawns.load();
  while (n > 0) {
    if (g_fail_spawns.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

std::string os_name_for(std::string_view name) {
  // Linux keeps 15 bytes; never cut inside a UTF-8 sequence.
  std::size_t n = name.size() < 15 ? name.size() : 15;
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

// What every thread of ours runs: its name first, then the body, whose exceptions stop here.
template <class Body>
void run_body(std::string& name, Body& body) {
  if (!name.empty()) {
    std::string os_name = os_name_for(name);
    pthread_setname_np(pthread_self(), os_name.c_str());
    // The move comes after os_name has been built from name, because name is empty afterwards.
    t_name = std::move(name);
  }
  try {
    body();
  } catch (...) {
    // A thread body reports failures as values; nothing may reach std::terminate.
  }
}

std::expected<std::thread, OsError> start(std::string name, std::function<void()> body) {
  // A std::thread that cannot be created throws std::system_error; its code is returned as the
  // error.
  if (take_injected_failure()) return std::unexpected(OsError::from_code(EAGAIN));
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable { run_body(name, body); });
  } catch (const std::system_error& e) {
    return std::unexpected(OsError::from_code(e.code().value()));
  }
}

// Carries the name and body across the void* argument of pthread_create.
struct Detached {
  std::string name;
  std::move_only_function<void()> body;
};

extern "C" void* run_detached(void* raw) {
  // Ownership is taken at once, so the bundle is freed when the body returns.
  std::unique_ptr<Detached> detached(static_cast<Detached*>(raw));
  run_body(detached->name, detached->body);
  return nullptr;
}

}  // namespace

std::expected<std::thread, OsError> spawn_named(std::string name, std::function<void()> body) {
  return start(std::move(name), std::move(body));
}

std::expected<std::thread, OsError> spawn(std::function<void()> body) { return start({}, std::move(body)); }

std::expected<void, OsError> spawn_detached(DetachedOptions options, std::move_only_function<void()> body) {
  // Built before any failure check, so every early return frees it through unique_ptr.
  auto owned = std::make_unique<Detached>(std::move(options.name), std::move(body));
  if (take_injected_failure()) return std::unexpected(OsError::from_code(EAGAIN));
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(OsError::from_code(e));
  if (options.stack_size != 0) pthread_attr_setstacksize(&attr, options.stack_size);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // The release below happens only after pthread_create succeeds; from then on run_detached
  // deletes the bundle.
  int e = pthread_create(&thread, &attr, run_detached, owned.get());
  pthread_attr_destroy(&attr);
  if (e != 0) return std::unexpected(OsError::from_code(e));
  (void)owned.release();  // the thread owns it now
  return {};
}

// Counts the CPUs in this process's affinity mask, not all CPUs of the machine. The result is 1
// when the mask cannot be read, and never below 1.
std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

// The view refers to the calling thread's own thread_local, so it is valid only on that thread
// while it runs.
std::string_view current_thread_name() { return t_name; }

// Reads the kernel's copy of the name, which is the possibly shortened form set by os_name_for.
std::string os_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

namespace testing {
void fail_next_spawns(int count, int after) {
  g_spawns_before_failing.store(after);
  g_fail_spawns.store(count);
}
}  // namespace testing

}  // namespace tavrik_base
