// The granted set of the session in progress, and why an old session's hold on it goes stale.

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavrik-session/share/granted.hpp"

namespace {

using tavrik_session::share::GrantedSet;
using tavrik_session::share::Permissions;
using tavrik_session::share::SessionGrant;

TEST(GrantedSet, ALateAnswerForAnEndedSessionNeverWidensTheNextOne) {
  auto set = std::make_shared<GrantedSet>();
  set->clear();  // the first session begins
  set->store(Permissions{Permissions::VIEW});
  SessionGrant first(set);
  EXPECT_EQ(first.widen(Permissions{Permissions::CLIPBOARD}), Permissions{0x05});

  set->clear();  // the first session ended
  EXPECT_EQ(first.current(), Permissions{});
  set->clear();  // the next one begins
  set->store(Permissions{Permissions::VIEW});
  SessionGrant second(set);

  // The person at the host answers the first peer's question only now.
  EXPECT_EQ(first.widen(Permissions{Permissions::INPUT | Permissions::FILES}), std::nullopt);
  EXPECT_FALSE(first.still_current());
  EXPECT_EQ(second.current(), Permissions{Permissions::VIEW});
  EXPECT_EQ(set->current(), Permissions{Permissions::VIEW});
  EXPECT_TRUE(second.still_current());
}

TEST(GrantedSet, AnswersFinishingTogetherKeepEveryBitAndNoneCrossesIntoTheNextSession) {
  auto set = std::make_shared<GrantedSet>();
  set->clear();
  SessionGrant old(set);
  auto widen_each_bit = [&] {
    std::vector<std::thread> answers;
    for (std::uint32_t bit = 1; bit <= Permissions::ADMINISTRATOR; bit <<= 1) {
      answers.emplace_back([old, bit] {
        for (int i = 0; i < 1000; ++i) old.widen(Permissions{bit});
      });
    }
    return answers;
  };
  for (auto& t : widen_each_bit()) t.join();
  EXPECT_EQ(old.current(), Permissions{Permissions::ALL});

  // The session ends and the next begins while late answers are still landing.
  auto late = widen_each_bit();
  set->clear();
  set->store(Permissions{Permissions::VIEW});
  SessionGrant next(set);
  for (auto& t : late) t.join();
  EXPECT_EQ(next.current(), Permissions{Permissions::VIEW});
}

}  // namespace
