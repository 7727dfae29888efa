// Choosing connection ids, and which accept failures end a forward.

#include <set>

#include <gtest/gtest.h>

#include "tunnel/ids.hpp"

namespace {

using tavrik_session::tunnel::choose_id;

TEST(TunnelIds, WrapAfterTheLargestIdTheWireCarries) {
  struct Case {
    std::uint16_t next;
    std::set<std::uint16_t> in_use;
    std::vector<std::uint16_t> expected;  // ids given by successive calls
  } cases[] = {
      {0, {}, {0, 1, 2}},
      {65528, {}, {65528, 65529, 0, 1}},
      {65529, {65529, 0}, {1, 2}},
      // A counter left above the limit starts again at 0 rather than hand out an id that would
      // travel as another connection's channel.
      {65533, {}, {0, 1}},
      {65535, {0}, {1}},
  };
  for (const auto& c : cases) {
    std::uint16_t next = c.next;
    std::vector<std::uint16_t> got;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      auto id = choose_id(next, [&](std::uint16_t candidate) { return c.in_use.contains(candidate); });
      ASSERT_TRUE(id) << "from " << c.next;
      got.push_back(*id);
    }
    EXPECT_EQ(got, c.expected) << "from " << c.next;
  }
}

TEST(TunnelIds, GiveUpAfter256TakenCandidatesAndMoveOn) {
  std::uint16_t next = 100;
  EXPECT_FALSE(choose_id(next, [](std::uint16_t id) { return id < 356; }));
  EXPECT_EQ(next, 356);
  EXPECT_EQ(choose_id(next, [](std::uint16_t id) { return id < 356; }), 356);
  // Every id in use, across the wrap: never an id above the limit.
  next = 65400;
  for (int round = 0; round < 300; ++round) {
    EXPECT_FALSE(choose_id(next, [](std::uint16_t) { return true; }));
    EXPECT_LE(next, tavrik_proto::wire::Channel::kMaxTunnelId);
  }
}

TEST(TunnelIds, OnlyAnUnusableListenerEndsAForward) {
  using tavrik_session::tunnel::accept_error_is_final;
  using tavrik_session::tunnel::accept_error_needs_pause;
  for (int error : {EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP}) EXPECT_TRUE(accept_error_is_final(error)) << error;
  for (int error : {EINTR, ECONNABORTED, EPROTO, EPERM, EMFILE, ENFILE, ENOBUFS, ENOMEM, ENETDOWN, EHOSTUNREACH}) {
    EXPECT_FALSE(accept_error_is_final(error)) << error;
  }
  for (int error : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) EXPECT_TRUE(accept_error_needs_pause(error)) << error;
  EXPECT_FALSE(accept_error_needs_pause(ECONNABORTED));
}

}  // namespace
