#pragma once
// How this side ends a link it decided to end: the other machine first lets go of every key and
// button this side may hold down, then hears why. Both steps wait a little, never long: ending
// must stay prompt whatever the other machine does.

#include <string_view>

#include "shared.hpp"
#include "tavrik-session/view/options.hpp"

namespace tavrik_session::view {

// Queues a release of held input and waits, at most `wait`, until the link has written it, so
// that a goodbye queued afterwards cannot overtake it.
void release_held_input(const SessionLink& link, Duration wait);

// Tells the other machine goodbye with `reason` and `text` and shuts the link down. The link's
// own shutdown drops the goodbye when the queue is full; this waits, at most `wait`, for room.
void say_goodbye(tavrik_net::link::Link& link, tavrik_net::link::ByeReason reason, std::string_view text,
                 Duration wait);

}  // namespace tavrik_session::view
