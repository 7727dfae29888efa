#pragma once
// Threads with a small stack for the relay's thousands of connections. The default 8 MiB stack is
// mostly virtual, but it costs address space and map entries that bound how many threads a busy
// relay can hold; a connection's thread needs a few kilobytes. They start through
// tavrik_base::spawn_detached, so tavrik_base::testing::fail_next_spawns makes them fail.

#include <cstddef>
#include <expected>
#include <functional>

#include "tavrik-base/os_error.hpp"

namespace tavrik_relay {

inline constexpr std::size_t kThreadStack = 256 * 1024;

// Starts `body` on an unnamed detached thread with the small stack. On failure the body, and
// everything it owns, is destroyed before this returns.
std::expected<void, tavrik_base::OsError> start_detached(std::move_only_function<void()> body);

}  // namespace tavrik_relay
