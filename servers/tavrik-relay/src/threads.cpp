/*
 * Starts body on a detached thread whose stack size is kThreadStack, via
 * tavrik_base::spawn_detached.
 */
#include "tavrik-relay/threads.hpp"

#include "tavrik-base/thread.hpp"

namespace tavrik_relay {

std::expected<void, tavrik_base::OsError> start_detached(std::move_only_function<void()> body) {
  return tavrik_base::spawn_detached({{}, kThreadStack}, std::move(body));
}

}  // namespace tavrik_relay
