#include "tavrik-proto/scheduler.hpp"

#include <map>
#include <random>

#include <gtest/gtest.h>

namespace {

using tavrik_proto::scheduler::Outgoing;
using tavrik_proto::scheduler::PushOutcome;
using tavrik_proto::scheduler::Queue;
using tavrik_proto::scheduler::Scheduler;
using tavrik_proto::wire::Channel;
using tavrik_proto::wire::ChannelKind;

constexpr std::uint64_t kMiB = 1'048'576;

// A frame whose cost (payload + 8-byte header) is `cost`; its kind byte tags it for the checks.
Outgoing frame(Channel channel, std::uint64_t cost, std::uint8_t tag = 0) {
  return Outgoing(channel, tag, 0, std::vector<std::uint8_t>(cost - 8));
}

}  // namespace

namespace tavrik_proto::scheduler {
void PrintTo(const PushOutcome& o, std::ostream* os) {
  *os << (o.kind == PushOutcome::Kind::Queued ? "Queued" : o.kind == PushOutcome::Kind::Rejected ? "Rejected" : "DroppedOldest ")
      << (o.kind == PushOutcome::Kind::DroppedOldest ? std::to_string(o.dropped) : "");
}
}  // namespace tavrik_proto::scheduler

namespace {

const PushOutcome kQueued{PushOutcome::Kind::Queued, 0};
const PushOutcome kRejected{PushOutcome::Kind::Rejected, 0};
PushOutcome dropped(std::uint32_t n) { return {PushOutcome::Kind::DroppedOldest, n}; }

TEST(Scheduler, StrictTierGoesFirstWhateverTheDeficits) {
  Scheduler s;
  ASSERT_EQ(s.push_frame(frame(Channel::Video, 100)), kQueued);
  ASSERT_EQ(s.push_frame(frame(Channel::Input, 100)), kQueued);
  ASSERT_EQ(s.push_frame(frame(Channel::Control, 100)), kQueued);
  EXPECT_EQ(s.pop()->channel, Channel::Control);
  EXPECT_EQ(s.pop()->channel, Channel::Input);
  EXPECT_EQ(s.pop()->channel, Channel::Video);
  EXPECT_FALSE(s.pop().has_value());
  EXPECT_TRUE(s.empty());
}

TEST(Scheduler, VideoDropsTheOldestAndAsksForAFullFrame) {
  Scheduler s;
  for (std::uint8_t i = 0; i < 4; ++i) ASSERT_EQ(s.push_frame(frame(Channel::Video, 1000, i)), kQueued);
  EXPECT_FALSE(s.full_frame_needed());
  EXPECT_EQ(s.push_frame(frame(Channel::Video, 1000, 4)), dropped(1));
  EXPECT_TRUE(s.take_full_frame_needed());
  EXPECT_FALSE(s.full_frame_needed());
  EXPECT_EQ(s.push_frame(frame(Channel::Video, 1000, 5)), dropped(1));
  EXPECT_TRUE(s.full_frame_needed());
  EXPECT_EQ(s.queue(Channel::Video)->frames.size(), 4u);
  EXPECT_EQ(s.queue(Channel::Video)->total_cost, 4000u);
  std::vector<int> order;
  while (auto f = s.pop()) order.push_back(f->kind);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 5}));

  // A frame above the whole cost limit empties the queue and is taken.
  Scheduler big;
  for (int i = 0; i < 3; ++i) big.push_frame(frame(Channel::Video, 100));
  EXPECT_EQ(big.push_frame(frame(Channel::Video, 20 * kMiB)), dropped(3));
  EXPECT_EQ(big.queue(Channel::Video)->frames.size(), 1u);
  EXPECT_EQ(big.queue(Channel::Video)->total_cost, 20 * kMiB);

  // Audio drops too, but a missing sound needs no full picture.
  Scheduler audio;
  for (int i = 0; i < 16; ++i) audio.push_frame(frame(Channel::Audio, 100));
  EXPECT_EQ(audio.push_frame(frame(Channel::Audio, 100)), dropped(1));
  EXPECT_FALSE(audio.full_frame_needed());
}

TEST(Scheduler, ARefusedPictureAsksForAFullFrame) {
  // Above the Video channel's limit: refused, and the pictures after it would build on it.
  Scheduler s;
  EXPECT_EQ(s.push_frame(Outgoing(Channel::Video, 0, 0, std::vector<std::uint8_t>(64 * kMiB + 1))), kRejected);
  EXPECT_TRUE(s.take_full_frame_needed());
  // Other channels' refusals have nothing to do with pictures.
  EXPECT_EQ(s.push_frame(Outgoing(Channel::Input, 0, 0, std::vector<std::uint8_t>(16'385))), kRejected);
  EXPECT_FALSE(s.full_frame_needed());
}

TEST(Scheduler, FullQueuesThatMayNotDropRefuse) {
  struct Case {
    Channel channel;
    std::size_t frames;  // what fills it
    std::uint64_t cost;
  };
  const Case cases[] = {
      {Channel::Files, 64, 100},        {Channel::Files, 4, 8 * kMiB},  {Channel::Clipboard, 8, 100},
      {Channel::Control, 64, 100},      {Channel::Input, 512, 100},      {Channel::Tunnel(7), 256, 100},
      {Channel::Tunnel(7), 8, kMiB},
  };
  for (const auto& c : cases) {
    Scheduler s;
    for (std::size_t i = 0; i < c.frames; ++i) ASSERT_EQ(s.push_frame(frame(c.channel, c.cost)), kQueued);
    const auto before = s.queue(c.channel)->total_cost;
    EXPECT_EQ(s.push_frame(frame(c.channel, 100)), kRejected) << c.channel.text();
    EXPECT_EQ(s.queue(c.channel)->frames.size(), c.frames);
    EXPECT_EQ(s.queue(c.channel)->total_cost, before);
  }
}

TEST(Scheduler, RefusesFramesThePeerCouldNotTake) {
  Scheduler s;
  // One byte above the channel's limit would end the session at the peer.
  EXPECT_EQ(s.push_frame(Outgoing(Channel::Input, 0, 0, std::vector<std::uint8_t>(16'385))), kRejected);
  EXPECT_EQ(s.push_frame(Outgoing(Channel::Input, 0, 0, std::vector<std::uint8_t>(16'384))), kQueued);
  // The limit counts head and body together.
  EXPECT_EQ(s.push_frame(Outgoing(Channel::Tunnel(1), 3, 0, std::vector<std::uint8_t>(1'048'570),
                                  std::vector<std::uint8_t>(7))),
            kRejected);
  // Ids above 65529 would arrive as Tunnel(65529), another connection's channel.
  EXPECT_EQ(s.push_frame(frame(Channel::Tunnel(65530), 100)), kRejected);
  EXPECT_EQ(s.push_frame(frame(Channel::Tunnel(65535), 100)), kRejected);
  EXPECT_EQ(s.queue(Channel::Tunnel(65530)), nullptr);
  EXPECT_EQ(s.push_frame(frame(Channel::Tunnel(65529), 100)), kQueued);
  EXPECT_EQ(s.shared_queue_count(), 5u);
}

TEST(Scheduler, RefillGivesTheFewestRoundsThatLetOneQueueSend) {
  // Files alone: 65,544 bytes at 640 a round need 103 rounds (65,920), leaving 376.
  Scheduler files;
  files.push_frame(frame(Channel::Files, 65'544));
  files.push_frame(frame(Channel::Files, 65'544));
  ASSERT_TRUE(files.pop().has_value());
  EXPECT_EQ(files.queue(Channel::Files)->deficit, 376u);

  // Audio needs 1 round (9,000 ≤ 9,600), Video 3; one round is given to both and Audio sends.
  Scheduler s;
  s.push_frame(frame(Channel::Audio, 9'000, 1));
  s.push_frame(frame(Channel::Video, 20'000, 2));
  auto first = s.pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->channel, Channel::Audio);
  EXPECT_EQ(s.queue(Channel::Audio)->deficit, 600u);
  EXPECT_EQ(s.queue(Channel::Video)->deficit, 8'960u);
  // Video's banked 8,960 carries over: two more rounds are enough.
  auto second = s.pop();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->channel, Channel::Video);
  EXPECT_EQ(s.queue(Channel::Video)->deficit, 3 * 8'960u - 20'000u);
}

TEST(Scheduler, TunnelsAreServedInOrderOfFirstUseAfterFiles) {
  Scheduler s;
  s.push_frame(frame(Channel::Tunnel(9), 100, 9));
  s.push_frame(frame(Channel::Tunnel(2), 100, 2));
  s.push_frame(frame(Channel::Files, 100, 5));
  EXPECT_EQ(s.shared_queue_count(), 6u);
  std::vector<int> order;
  while (auto f = s.pop()) order.push_back(f->kind);
  EXPECT_EQ(order, (std::vector<int>{5, 9, 2}));
}

TEST(Scheduler, AQueueFoundEmptyLosesItsDeficit) {
  Scheduler s;
  s.push_frame(frame(Channel::Clipboard, 1'000));
  ASSERT_TRUE(s.pop().has_value());  // one round of 6,400 leaves 5,400
  EXPECT_EQ(s.queue(Channel::Clipboard)->deficit, 5'400u);
  // A frame arriving before any pass looked at the empty queue finds its deficit still there.
  s.push_frame(frame(Channel::Clipboard, 1'000));
  ASSERT_TRUE(s.pop().has_value());
  EXPECT_EQ(s.queue(Channel::Clipboard)->deficit, 4'400u);
  // A pass over the empty queue (here: serving Video) takes it away.
  s.push_frame(frame(Channel::Video, 100));
  ASSERT_TRUE(s.pop().has_value());
  EXPECT_EQ(s.queue(Channel::Clipboard)->deficit, 0u);
}

TEST(Scheduler, LongRunSharesFollowTheWeights) {
  Scheduler s;
  std::map<ChannelKind, std::uint64_t> sent;
  const Channel channels[] = {Channel::Clipboard, Channel::Files, Channel::Tunnel(4)};
  for (int round = 0; round < 20'000; ++round) {
    for (Channel c : channels) {
      const Queue* q = s.queue(c);
      while (q == nullptr || q->frames.size() < 4) {
        s.push_frame(frame(c, 1'500 + 500 * (round % 7)));
        q = s.queue(c);
      }
    }
    auto f = s.pop();
    ASSERT_TRUE(f.has_value());
    sent[f->channel.kind] += f->cost();
  }
  const double clipboard = double(sent[ChannelKind::Clipboard]);
  EXPECT_NEAR(double(sent[ChannelKind::Files]) / clipboard, 10.0 / 100.0, 0.01);
  EXPECT_NEAR(double(sent[ChannelKind::Tunnel]) / clipboard, 90.0 / 100.0, 0.03);
}

// The scheduler skips queues that have nothing to send or lose; this is the plain algorithm that
// visits every queue on every pass. Both must make the same choices.
class PlainScheduler {
 public:
  struct Q {
    Channel channel;
    std::deque<std::pair<std::uint64_t, int>> frames;  // cost, tag
    std::uint64_t total = 0, frame_limit, cost_limit, quantum, deficit = 0;
    bool drops;
  };
  PlainScheduler() {
    strict_ = {mk(Channel::Control, 64, kMiB, false), mk(Channel::Input, 512, kMiB, false)};
    shared_ = {mk(Channel::Audio, 16, kMiB, true), mk(Channel::Video, 4, 16 * kMiB, true),
               mk(Channel::Clipboard, 8, 64 * kMiB, false), mk(Channel::Files, 64, 32 * kMiB, false)};
  }
  PushOutcome push(Channel c, std::uint64_t cost, int tag) {
    if (cost - 8 > c.limit()) return kRejected;  // what the peer would refuse is never queued
    Q* q = nullptr;
    for (auto& x : strict_) if (x.channel == c) q = &x;
    for (auto& x : shared_) if (x.channel == c) q = &x;
    if (!q) {
      shared_.push_back(mk(c, 256, 8 * kMiB, false));
      q = &shared_.back();
    }
    auto fits = [&] { return q->frames.size() < q->frame_limit && q->total + cost <= q->cost_limit; };
    PushOutcome out = kQueued;
    if (!fits()) {
      if (!q->drops) return kRejected;
      std::uint32_t n = 0;
      while (!fits() && !q->frames.empty()) {
        q->total -= std::min(q->total, q->frames.front().first);
        q->frames.pop_front();
        ++n;
      }
      out = dropped(n);
    }
    q->frames.push_back({cost, tag});
    q->total += cost;
    return out;
  }
  std::optional<int> serve_shared() {
    std::size_t n = shared_.size(), c = cursor_;
    for (std::size_t k = 0; k < n; ++k) {
      Q& q = shared_[(c + k) % n];
      if (q.frames.empty()) {
        q.deficit = 0;
        continue;
      }
      if (q.deficit >= q.frames.front().first) {
        q.deficit -= q.frames.front().first;
        q.total -= std::min(q.total, q.frames.front().first);
        int tag = q.frames.front().second;
        q.frames.pop_front();
        cursor_ = (c + k) % n;
        return tag;
      }
    }
    cursor_ = (c + 1) % n;
    return std::nullopt;
  }
  std::optional<int> pop() {
    for (auto& q : strict_) {
      if (!q.frames.empty()) {
        int tag = q.frames.front().second;
        q.total -= std::min(q.total, q.frames.front().first);
        q.frames.pop_front();
        return tag;
      }
    }
    if (auto t = serve_shared()) return t;
    std::uint64_t r = ~std::uint64_t{0};
    bool any = false;
    for (auto& q : shared_) {
      if (q.frames.empty()) continue;
      any = true;
      std::uint64_t need = q.frames.front().first > q.deficit ? q.frames.front().first - q.deficit : 0;
      r = std::min(r, (need + q.quantum - 1) / q.quantum);
    }
    if (!any) return std::nullopt;
    for (auto& q : shared_) if (!q.frames.empty()) q.deficit += q.quantum * r;
    return serve_shared();
  }
  const std::vector<Q>& shared() const { return shared_; }
  std::size_t cursor() const { return cursor_; }

 private:
  static Q mk(Channel c, std::uint64_t frames, std::uint64_t cost, bool drops) {
    Q q;
    q.channel = c;
    q.frame_limit = frames;
    q.cost_limit = cost;
    q.quantum = tavrik_proto::scheduler::weight(c) * 64ull;
    q.drops = drops;
    return q;
  }
  std::vector<Q> strict_, shared_;
  std::size_t cursor_ = 0;
};

// Random pushes and pops on both; `ids` are the tunnel ids traffic may use, after `made` tunnel
// queues have been created and emptied.
void compare_with_plain(std::uint32_t seed, std::uint16_t made, std::vector<std::uint16_t> ids, int steps) {
  std::mt19937 rng(seed);
  Scheduler s;
  PlainScheduler plain;
  int tag = 0;
  for (std::uint16_t id = 0; id < made; ++id) {
    s.push_frame(Outgoing(Channel::Tunnel(id), 0, 0, std::vector<std::uint8_t>(1)));
    plain.push(Channel::Tunnel(id), 9, 0);
  }
  for (std::uint16_t id = 0; id < made; ++id) {
    ASSERT_TRUE(s.pop().has_value());
    ASSERT_TRUE(plain.pop().has_value());
  }
  for (int step = 0; step < steps; ++step) {
    if (rng() % 3 != 0) {
      Channel c;
      switch (rng() % 8) {
        case 0: c = Channel::Control; break;
        case 1: c = Channel::Input; break;
        case 2: c = Channel::Audio; break;
        case 3: c = Channel::Video; break;
        case 4: c = Channel::Clipboard; break;
        case 5: c = Channel::Files; break;
        default: c = Channel::Tunnel(ids[rng() % ids.size()]); break;
      }
      std::uint64_t cost = 9 + rng() % (rng() % 4 == 0 ? 70'000 : 2'000);
      ++tag;
      auto expected = plain.push(c, cost, tag);
      ASSERT_EQ(s.push_frame(Outgoing(c, static_cast<std::uint8_t>(tag), 0, std::vector<std::uint8_t>(cost - 8))),
                expected)
          << "step " << step;
    } else {
      auto expected = plain.pop();
      auto got = s.pop();
      ASSERT_EQ(got.has_value(), expected.has_value()) << "step " << step;
      if (got) {
        ASSERT_EQ(got->kind, static_cast<std::uint8_t>(*expected)) << "step " << step;
      }
    }
  }
  ASSERT_EQ(s.shared_queue_count(), plain.shared().size());
  for (const auto& q : plain.shared()) {
    EXPECT_EQ(s.queue(q.channel)->deficit, q.deficit) << q.channel.text();
    EXPECT_EQ(s.queue(q.channel)->total_cost, q.total) << q.channel.text();
  }
  EXPECT_EQ(s.cursor(), plain.cursor());
}

TEST(Scheduler, MakesTheSameChoicesAsThePlainAlgorithm) {
  // Busy tunnels, from one to a few hundred (more than one 64-queue word).
  for (std::uint32_t trial = 0; trial < 40; ++trial) {
    std::vector<std::uint16_t> ids;
    for (std::uint16_t id = 0; id < 1 + trial * 5; ++id) ids.push_back(id);
    compare_with_plain(trial, 0, ids, 3'000);
  }
  // A long session: thousands of tunnel queues made, a few far apart in use.
  compare_with_plain(99, 9'000, {3, 70, 4'100, 4'160, 8'999}, 6'000);
}

}  // namespace
