#pragma once
// Starting threads without exceptions, and the names they run under. Every thread of ours starts
// here, so one test hook makes any of them fail to start.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "tavrik-base/os_error.hpp"

namespace tavrik_base {

// Starts `body` on a new thread called `name`. The operating system keeps at most 15 bytes of
// the name; the full name is kept for this process's own use (see current_thread_name).
// An exception escaping `body` is swallowed so that it never reaches std::terminate.
// Failure to start is the system's error (EAGAIN when it has run out of threads).
std::expected<std::thread, OsError> spawn_named(std::string name, std::function<void()> body);

// Starts an unnamed thread the same way.
std::expected<std::thread, OsError> spawn(std::function<void()> body);

struct DetachedOptions {
  std::string name;            // empty: unnamed
  std::size_t stack_size = 0;  // bytes; 0 takes the system's default (8 MiB on Linux)
};

// Starts `body` on a thread nobody joins, as above. A server that holds thousands of threads
// gives them a small stack: the default one is mostly virtual, but it costs address space and
// map entries that bound how many threads a process can have. On failure the body, and
// everything it owns, is destroyed before this returns.
std::expected<void, OsError> spawn_detached(DetachedOptions options, std::move_only_function<void()> body);

// The cores this process may run on (its affinity, which a container or `taskset` narrows below
// the machine's count); at least 1.
std::size_t usable_cores();

// The full name given to spawn_named for the calling thread; empty for other threads.
std::string_view current_thread_name();

// The name as the operating system holds it (at most 15 bytes).
std::string os_thread_name();

namespace testing {
// Makes `count` thread starts (any of the above) fail as if the system had run out of threads,
// once `after` more starts have succeeded.
void fail_next_spawns(int count, int after = 0);
}  // namespace testing

}  // namespace tavrik_base
