#include "tavrik-base/thread.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "tavrik-base/os_error.hpp"

namespace tavrik_base {
namespace {

thread_local std::string t_name;
std::atomic<int> g_fail_spawns{0};
std::atomic<int> g_spawns_before_failing{0};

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

std::expected<std::thread, std::string> start(std::string name, std::function<void()> body, bool named) {
  if (take_injected_failure()) {
    return std::unexpected(os_error_text(EAGAIN));
  }
  try {
    return std::thread([name = std::move(name), body = std::move(body), named]() mutable {
      if (named) {
        std::string os_name = os_name_for(name);
        pthread_setname_np(pthread_self(), os_name.c_str());
        t_name = std::move(name);
      }
      try {
        body();
      } catch (...) {
        // A thread body reports failures as values; nothing may reach std::terminate.
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(os_error_text(e.code().value()));
  }
}

}  // namespace

std::expected<std::thread, std::string> spawn_named(std::string name, std::function<void()> body) {
  return start(std::move(name), std::move(body), true);
}

std::expected<std::thread, std::string> spawn(std::function<void()> body) {
  return start({}, std::move(body), false);
}

std::string_view current_thread_name() { return t_name; }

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
