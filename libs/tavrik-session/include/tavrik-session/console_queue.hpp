#pragma once
// What waits between a session's threads and the console that shows its events, on either side.
// A peer can send small messages far faster than a console prints them, so the events of a flood
// are not queued one by one (tavrik-base/shedding.hpp): the newest pointer position, grant and
// recording notice wait in one place each, counting the rest; lines beyond a bound are counted
// into one `NotShown` event that stands where they would have been; pictures hold the session
// back until the console has taken them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "tavrik-base/shedding.hpp"

namespace tavrik_session {

// The kinds of console lines a flood can leave unshown.
enum class Unshown : std::uint8_t {
  chat,         // chat lines from the other machine
  notices,      // its error notices (and this side's own)
  files,        // listings and transfer lines
  forwarding,   // lines of forwarded ports
  input_trace,  // the host's lines of traced input
  connections,  // the host's lines of connections coming and refused
  permissions,  // earlier permission changes, behind the newest
  recording,    // earlier recording notices, behind the newest (the last kind)
};

// So many events of one kind were not shown, here, in the order they came.
struct NotShown {
  Unshown what = Unshown::chat;
  std::uint64_t count = 0;
  friend bool operator==(const NotShown&, const NotShown&) = default;
};

// The place of `what` among the kinds of lines a side counts apart (`kinds`), which is the line
// class its channel counts it under; a kind not among them counts under the first.
constexpr std::size_t line_class_of(std::span<const Unshown> kinds, Unshown what) {
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] == what) return i;
  }
  return 0;
}

// Merges a later notice of a kind that waits as its newest (a grant, a recording notice) into the
// one waiting: the later one's content, and the count of all those it stands for.
template <class Notice>
void supersede(Notice& waiting, Notice&& later) {
  const std::uint64_t superseded = waiting.superseded + 1 + later.superseded;
  waiting = std::move(later);
  waiting.superseded = superseded;
}

// How much may wait for a console. An ordinary conversation never has more than a few lines
// waiting, and 1,000 lines or 1 MiB of their text, of each kind, take a page pasted at once whole
// (a chat line is at most 4 KiB); 1 MiB is also about a second of printing to a terminal over a
// slow network (1 MB/s), so the console never trails the session by much more than that. Sixteen pictures are
// a quarter of a second of a 60 fps picture; 32 MiB of them hold a few key frames of a large
// screen, and a larger one still goes, alone.
inline constexpr tavrik_base::SheddingLimits console_limits{1000, 1 << 20, 16, 32 << 20};
// Grants and recording notices that may wait one by one; more are merged into the last, which
// says how many it stands for. A burst an ordinary session makes is shown whole.
inline constexpr std::size_t console_notices_waiting = 16;

}  // namespace tavrik_session
