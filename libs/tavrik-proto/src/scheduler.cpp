/*
 * Orders outgoing frames across channels. Control and Input form a strict tier served first,
 * Control before Input. Audio, Video, Clipboard, Files and any tunnels share a deficit round robin
 * in which each queue's quantum is its weight times 64. nonempty_ marks shared queues holding
 * frames, and banked_ marks emptied ones whose leftover deficit lasts until a scan passes them.
 * push_frame enforces per-queue frame and cost limits, dropping oldest frames only for Audio and
 * Video.
 */
#include "tavrik-proto/scheduler.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace tavrik_proto::scheduler {

using wire::Channel;
using wire::ChannelKind;

namespace {

constexpr std::uint64_t kMiB = 1'048'576;

Queue make_queue(Channel channel, std::size_t frame_limit, std::uint64_t cost_limit, bool drops_oldest) {
  Queue q;
  q.channel = channel;
  q.frame_limit = frame_limit;
  q.cost_limit = cost_limit;
  // With these weights Audio gets 9600 per round, Video 8960, Clipboard 6400, tunnels 5760 and
  // Files 640.
  q.quantum = std::uint64_t{weight(channel)} * 64;
  q.drops_oldest = drops_oldest;
  return q;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::uint32_t weight(Channel channel) {
  switch (channel.kind) {
    case ChannelKind::Control: return 200;
    case ChannelKind::Input: return 190;
    case ChannelKind::Video: return 140;
    case ChannelKind::Audio: return 150;
    case ChannelKind::Clipboard: return 100;
    case ChannelKind::Files: return 10;
    case ChannelKind::Tunnel: return 90;
  }
  return 0;
}

// Returns the first member at or after from and before end, or end when there is none; bit w of
// summary_ is read as marking that word w holds a member.
std::size_t Scheduler::PositionSet::next(std::size_t from, std::size_t end) const {
  if (from >= end) return end;
  // The rest of the word `from` is in.
  std::size_t word = from / 64;
  // Example: from 70 reads word 1 shifted right by 6; if bit 72 is set, countr_zero gives 2 and
  // the result is 72.
  if (std::uint64_t bits = words_[word] >> (from % 64)) {
    return std::min(end, from + static_cast<std::size_t>(std::countr_zero(bits)));
  }
  // Then the next word with a member, found through the summary.
  std::size_t w = word + 1;
  const std::size_t last_word = (end - 1) / 64;
  while (w <= last_word) {
    std::uint64_t marks = summary_[w / 64] >> (w % 64);
    if (marks == 0) {
      // No marked word in this summary word, so skip to the first word of the next one.
      w = (w / 64 + 1) * 64;
      continue;
    }
    w += static_cast<std::size_t>(std::countr_zero(marks));
    if (w > last_word) break;
    return std::min(end, w * 64 + static_cast<std::size_t>(std::countr_zero(words_[w])));
  }
  return end;
}

Scheduler::Scheduler() {
  strict_.push_back(make_queue(Channel::Control, 64, kMiB, false));
  strict_.push_back(make_queue(Channel::Input, 512, kMiB, false));
  // Positions here must match find_queue: Audio 0, Video 1, Clipboard 2, Files 3; tunnel queues
  // are appended after.
  shared_.push_back(make_queue(Channel::Audio, 16, kMiB, true));
  shared_.push_back(make_queue(Channel::Video, 4, 16 * kMiB, true));
  shared_.push_back(make_queue(Channel::Clipboard, 8, 64 * kMiB, false));
  shared_.push_back(make_queue(Channel::Files, 64, 32 * kMiB, false));
  nonempty_.grow(shared_.size());
  banked_.grow(shared_.size());
}

std::optional<Scheduler::Slot> Scheduler::find_queue(Channel channel, bool create) {
  switch (channel.kind) {
    case ChannelKind::Control: return Slot{true, 0};
    case ChannelKind::Input: return Slot{true, 1};
    case ChannelKind::Audio: return Slot{false, 0};
    case ChannelKind::Video: return Slot{false, 1};
    case ChannelKind::Clipboard: return Slot{false, 2};
    case ChannelKind::Files: return Slot{false, 3};
    case ChannelKind::Tunnel: break;
  }
  // Each tunnel id gets its own queue on first push, at the next position in shared_, with both
  // position sets grown to cover it.
  if (auto it = tunnel_index_.find(channel.tunnel_id); it != tunnel_index_.end()) return Slot{false, it->second};
  if (!create) return std::nullopt;
  tunnel_index_.emplace(channel.tunnel_id, shared_.size());
  shared_.push_back(make_queue(channel, 256, 8 * kMiB, false));
  nonempty_.grow(shared_.size());
  banked_.grow(shared_.size());
  return Slot{false, shared_.size() - 1};
}

const Queue* Scheduler::queue(Channel channel) const {
  // With create false, find_queue adds no queue, so this lookup leaves the scheduler as it was.
  auto slot = const_cast<Scheduler*>(this)->find_queue(channel, false);
  if (!slot) return nullptr;
  return slot->strict ? &strict_[slot->index] : &shared_[slot->index];
}

bool Scheduler::empty() const {
  return strict_[0].frames.empty() && strict_[1].frames.empty() && !nonempty_.any();
}

PushOutcome Scheduler::push_frame(Outgoing frame) {
  // The peer would refuse these (and end the session) or, for a tunnel id the wire cannot carry,
  // hand them to another connection; they are dropped here and counted by the caller.
  if (!frame.channel.fits_wire() || frame.length() > frame.channel.limit()) {
    // A picture the peer never gets leaves the next ones building on nothing it has.
    if (frame.channel == Channel::Video) full_frame_needed_ = true;
    return {PushOutcome::Kind::Rejected, 0};
  }
  const Slot slot = *find_queue(frame.channel, true);
  Queue* q = &at(slot);
  const std::uint64_t cost = frame.cost();
  auto fits = [&] { return q->frames.size() < q->frame_limit && q->total_cost + cost <= q->cost_limit; };

  PushOutcome outcome{PushOutcome::Kind::Queued, 0};
  if (!fits()) {
    if (!q->drops_oldest) return {PushOutcome::Kind::Rejected, 0};
    std::uint32_t n = 0;
    // Example: Video holding 4 frames at its limit of 4 drops one on the next push, returns
    // DroppedOldest with 1 and asks for a full frame.
    while (!fits() && !q->frames.empty()) {
      q->total_cost = saturating_sub(q->total_cost, q->frames.front().cost());
      q->frames.pop_front();
      ++n;
    }
    outcome = {PushOutcome::Kind::DroppedOldest, n};
    if (q->channel == Channel::Video && n >= 1) full_frame_needed_ = true;
  }
  q->frames.push_back(std::move(frame));
  q->total_cost += cost;
  if (!slot.strict) {
    nonempty_.insert(slot.index);
    // A queue with frames again leaves banked_, so its leftover deficit is kept rather than reset
    // when a scan passes it.
    banked_.erase(slot.index);
  }
  return outcome;
}

std::optional<Outgoing> Scheduler::take_front(Queue& q) {
  Outgoing frame = std::move(q.frames.front());
  q.frames.pop_front();
  q.total_cost = saturating_sub(q.total_cost, frame.cost());
  return frame;
}

// Zeroes banked deficits over count positions from `from`, wrapping: with 6 queues, from 4 and
// count 4, the ranges are [4,6) and [0,2).
void Scheduler::reset_passed(std::size_t from, std::size_t count) {
  const std::size_t n = shared_.size();
  auto reset_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = banked_.next(begin, end); i < end; i = banked_.next(i + 1, end)) {
      shared_[i].deficit = 0;
      banked_.erase(i);
    }
  };
  if (from + count <= n) {
    reset_range(from, from + count);
  } else {
    reset_range(from, n);
    reset_range(0, from + count - n);
  }
}

std::optional<Outgoing> Scheduler::serve_shared() {
  const std::size_t n = shared_.size();
  const std::size_t c = cursor_;
  auto first_sender = [&](std::size_t begin, std::size_t end) -> std::optional<std::size_t> {
    for (std::size_t i = nonempty_.next(begin, end); i < end; i = nonempty_.next(i + 1, end)) {
      const Queue& q = shared_[i];
      // Deficit is only spent here and only added in pop, so a queue sends only when its credit
      // covers its front frame.
      if (q.deficit >= q.frames.front().cost()) return i;
    }
    return std::nullopt;
  };
  std::optional<std::size_t> p = first_sender(c, n);
  if (!p) p = first_sender(0, c);
  if (!p) {
    // Nothing could send: all n positions count as passed, and the cursor moves on by one.
    reset_passed(c, n);
    cursor_ = (c + 1) % n;
    return std::nullopt;
  }
  // The pass went over every position from the cursor to the sender.
  reset_passed(c, (*p + n - c) % n + 1);
  // The count for the reset above, with 5 queues, cursor 3 and sender 1, is (1+5-3)%5+1 = 4,
  // covering positions 3, 4, 0 and 1.
  Queue& q = shared_[*p];
  q.deficit -= q.frames.front().cost();
  auto frame = take_front(q);
  // The cursor stays on the sender so it can go on sending while its deficit lasts.
  cursor_ = *p;
  if (q.frames.empty()) {
    nonempty_.erase(*p);
    if (q.deficit != 0) banked_.insert(*p);
  }
  return frame;
}

std::optional<Outgoing> Scheduler::pop() {
  // Strict tier, highest weight first: Control, then Input. No deficit is involved.
  for (Queue& q : strict_) {
    if (!q.frames.empty()) return take_front(q);
  }
  if (auto frame = serve_shared()) return frame;
  if (!nonempty_.any()) return std::nullopt;

  // No queue had deficit enough in a whole pass: give every non-empty queue, in one step, what the
  // fewest empty rounds that let one of them send would have given.
  const std::size_t n = shared_.size();
  std::uint64_t rounds = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = nonempty_.next(0, n); i < n; i = nonempty_.next(i + 1, n)) {
    const Queue& q = shared_[i];
    std::uint64_t short_by = saturating_sub(q.frames.front().cost(), q.deficit);
    // Rounds are short_by over quantum, rounded up: Video short 20000 with 8960 needs 3, Files
    // short 1000 with 640 needs 2, so each queue gets 2 quanta and Files can send.
    rounds = std::min(rounds, (short_by + q.quantum - 1) / q.quantum);
  }
  for (std::size_t i = nonempty_.next(0, n); i < n; i = nonempty_.next(i + 1, n)) {
    shared_[i].deficit += shared_[i].quantum * rounds;
  }
  return serve_shared();
}

}  // namespace tavrik_proto::scheduler
