#pragma once
// Starting named threads without exceptions, and the names they run under.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tavrik_base {

// Starts `body` on a new thread called `name`. The operating system keeps at most 15 bytes of
// the name; the full name is kept for this process's own use (see current_thread_name).
// An exception escaping `body` is swallowed so that it never reaches std::terminate.
// Failure to start gives the system's description of why.
std::expected<std::thread, std::string> spawn_named(std::string name, std::function<void()> body);

// Starts an unnamed thread the same way.
std::expected<std::thread, std::string> spawn(std::function<void()> body);

// The full name given to spawn_named for the calling thread; empty for other threads.
std::string_view current_thread_name();

// The name as the operating system holds it (at most 15 bytes).
std::string os_thread_name();

namespace testing {
// Makes `count` calls to spawn/spawn_named fail as if the system had run out of threads, once
// `after` more calls have succeeded.
void fail_next_spawns(int count, int after = 0);
}  // namespace testing

}  // namespace tavrik_base
