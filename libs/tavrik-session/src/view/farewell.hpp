#pragma once
// How this side ends a link it decided to end: the other machine first lets go of every key and
// button this side may hold down, then hears why. Both steps wait a little, never long: ending
// must stay prompt whatever the other machine does.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "shared.hpp"
#include "tavrik-session/view/options.hpp"

namespace tavrik_session::view {

using TimePoint = std::chrono::steady_clock::time_point;

// The end of a session its owner asked for, bounded as a whole by the link's farewell counted
// from the asking: the wait for the confirmations of a file sent whole, the release of held
// input, the goodbye and the link's writing of what is left all fit in it, so that a host which
// neither confirms nor reads holds the end one farewell, not one for each of them.
struct EndBound {
  TimePoint asked;
  // Where the wait for confirmations gives up unless they come at a pace that brings the last of
  // them within the farewell: the rest of it is the goodbye's, so that a host that reads can still
  // read it behind what is already on its way.
  TimePoint confirmations_until;
  // Where it gives up however they come. What is left is little, but so is what the goodbye then
  // has to follow: the host has read up to the last file's end.
  TimePoint confirmations_most;
  TimePoint until;  // the link gives up on what is left

  // `wait` from now, but never past the end.
  TimePoint within(Duration wait) const;

  // How the confirmations have come since the wait for them began.
  struct Pace {
    TimePoint began;
    std::uint64_t owed_then = 0;  // bytes the host had still to confirm then
    std::uint64_t owed_now = 0;   // and now
    std::uint64_t step = 0;       // bytes one confirmation covers at most
  };
  // Whether to go on waiting for confirmations at `now`: until `confirmations_until` always, and
  // up to `confirmations_most` while the bytes still owed, at the pace the host has confirmed them
  // so far, would all be confirmed before the end (with none owed, only the host's naming of the
  // file is). Confirmations come a step at a time, so the pace counts the one that may be on its
  // way. A host that far behind would have the goodbye follow as much again: it gets the rest.
  bool waits_for_confirmations(TimePoint now, const Pace& pace) const;
};
EndBound end_bound(TimePoint asked, Duration farewell);

// Queues a release of held input and waits, until `deadline` at most, for the link to write it,
// so that a goodbye queued afterwards cannot overtake it.
void release_held_input(const SessionLink& link, TimePoint deadline);

// Tells the other machine goodbye with `reason` and `text` and shuts the link down, its farewell
// counted from `asked`. The link's own shutdown drops the goodbye when the queue is full; this
// waits, until `room_until` at most, for room.
void say_goodbye(tavrik_net::link::Link& link, tavrik_net::link::ByeReason reason, std::string_view text,
                 TimePoint room_until, TimePoint asked);
// The same for an end decided now.
void say_goodbye(tavrik_net::link::Link& link, tavrik_net::link::ByeReason reason, std::string_view text,
                 Duration wait);

}  // namespace tavrik_session::view
