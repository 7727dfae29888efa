#pragma once
// The send scheduler: decides which queued frame leaves next. Control, then Input, are served
// whenever they hold anything (strict tier); Audio, Video, Clipboard, Files and one queue per
// tunnel share the rest by deficit round robin in proportion to fixed weights. Video and Audio
// drop their oldest frames instead of piling up; the others refuse a frame when full.
//
// Single-threaded: the link's writer thread owns it, pushes every frame it is handed and pops one
// frame per write.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tavrik-proto/outgoing.hpp"
#include "tavrik-proto/wire.hpp"

namespace tavrik_proto::scheduler {

struct PushOutcome {
  enum class Kind : std::uint8_t {
    Queued = 0,
    DroppedOldest = 1,  // queued after discarding `dropped` older frames of the same queue
    Rejected = 2,       // the frame itself was discarded
  };
  Kind kind = Kind::Queued;
  std::uint32_t dropped = 0;

  // Frames this push cost the link: 1 for a rejection, n for n older frames discarded.
  std::uint32_t lost() const { return kind == Kind::Rejected ? 1 : dropped; }

  friend bool operator==(const PushOutcome&, const PushOutcome&) = default;
};

// The frames of one channel, oldest first.
struct Queue {
  wire::Channel channel;
  std::deque<Outgoing> frames;
  std::uint64_t total_cost = 0;  // sum of the frames' costs
  std::size_t frame_limit = 0;
  std::uint64_t cost_limit = 0;
  std::uint64_t quantum = 0;  // weight × 64 bytes
  std::uint64_t deficit = 0;  // bytes this queue may still send in the current round
  bool drops_oldest = false;  // Video and Audio: make room instead of refusing
};

// Weight of a channel (by channel): Control 200, Input 190, Video 140, Audio 150, Clipboard 100,
// Files 10, every tunnel 90. A queue's quantum is its weight × 64 bytes.
std::uint32_t weight(wire::Channel channel);

class Scheduler {
 public:
  // Strict [Control, Input], shared [Audio, Video, Clipboard, Files]; tunnel queues are appended
  // to the shared list at their first frame and never removed.
  Scheduler();

  // Queues a frame. Refused outright (Rejected) are frames the peer could not take: a payload
  // above the channel's limit, or a tunnel id above wire::Channel::kMaxTunnelId.
  PushOutcome push_frame(Outgoing frame);

  // The next frame to write, or nothing when every queue is empty.
  std::optional<Outgoing> pop();

  // The next frame of the shared tier that its deficit allows, or nothing.
  std::optional<Outgoing> serve_shared();

  // Set when the Video queue discarded frames or a picture was refused: the peer now lacks pictures
  // that later ones build on, so the next picture must be self-contained. The writer reads and
  // clears it after each push.
  bool full_frame_needed() const { return full_frame_needed_; }
  bool take_full_frame_needed() {
    bool was = full_frame_needed_;
    full_frame_needed_ = false;
    return was;
  }

  // Read access for tests and statistics.
  const Queue* queue(wire::Channel channel) const;
  std::size_t shared_queue_count() const { return shared_.size(); }
  std::size_t cursor() const { return cursor_; }
  bool empty() const;

 private:
  // A set of shared-queue positions with a fast "next member from here": one bit per position,
  // and one bit per 64-position word saying whether that word has any member, so a search skips
  // 4,096 empty positions per step.
  class PositionSet {
   public:
    void grow(std::size_t n) {
      words_.resize((n + 63) / 64, 0);
      summary_.resize((words_.size() + 63) / 64, 0);
    }
    void insert(std::size_t i) {
      std::uint64_t& w = words_[i / 64];
      const std::uint64_t bit = std::uint64_t{1} << (i % 64);
      if (w & bit) return;
      w |= bit;
      summary_[i / 4096] |= std::uint64_t{1} << ((i / 64) % 64);
      ++count_;
    }
    void erase(std::size_t i) {
      std::uint64_t& w = words_[i / 64];
      const std::uint64_t bit = std::uint64_t{1} << (i % 64);
      if (!(w & bit)) return;
      w &= ~bit;
      if (w == 0) summary_[i / 4096] &= ~(std::uint64_t{1} << ((i / 64) % 64));
      --count_;
    }
    bool any() const { return count_ != 0; }
    // The first member at or after `from` and before `end`, or `end`.
    std::size_t next(std::size_t from, std::size_t end) const;

   private:
    std::vector<std::uint64_t> words_;
    std::vector<std::uint64_t> summary_;
    std::size_t count_ = 0;
  };

  // Where a channel's queue lives: the strict list, or a position in the shared list.
  struct Slot {
    bool strict = false;
    std::size_t index = 0;
  };
  std::optional<Slot> find_queue(wire::Channel channel, bool create);
  Queue& at(Slot slot) { return slot.strict ? strict_[slot.index] : shared_[slot.index]; }
  std::optional<Outgoing> take_front(Queue& q);
  // Empty queues lose their deficit when a pass goes over them; only those with something to lose
  // are tracked, so a pass costs the non-empty queues it looks at, not every tunnel ever used.
  void reset_passed(std::size_t from, std::size_t count);

  // Deques: queues are never moved once made (they own their frames, which are move-only).
  std::deque<Queue> strict_;
  std::deque<Queue> shared_;
  std::unordered_map<std::uint16_t, std::size_t> tunnel_index_;  // tunnel id → position in shared_
  PositionSet nonempty_;  // shared queues holding frames
  PositionSet banked_;    // empty shared queues whose deficit is not 0
  std::size_t cursor_ = 0;
  bool full_frame_needed_ = false;
};

}  // namespace tavrik_proto::scheduler
