// The one-shot answer between a waiting session and the console.

#include <thread>

#include <gtest/gtest.h>

#include "tavrik-session/policy/consent.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_session::policy::Consent;
using tavrik_session::policy::Permissions;
using Clock = std::chrono::steady_clock;

TEST(Consent, TheFirstAnswerStandsAndIsReturnedEvenPastTheDeadline) {
  Consent consent(Permissions{0x3F});
  EXPECT_EQ(consent.limit(), Permissions{0x3F});
  consent.answer(Permissions{0x03});
  consent.answer(Permissions{0x3F});  // a second answer changes nothing
  EXPECT_EQ(consent.wait_until(Clock::now() - 1s), Permissions{0x03});
}

TEST(Consent, NoIsAnAnswerAndSilenceIsNot) {
  Consent declined(Permissions{0x01});
  declined.answer(Permissions{});
  EXPECT_EQ(declined.wait_until(Clock::now() + 10s), Permissions{});

  Consent silent(Permissions{0x01});
  const auto deadline = Clock::now() + 50ms;
  EXPECT_EQ(silent.wait_until(deadline), std::nullopt);
  EXPECT_GE(Clock::now(), deadline);
}

TEST(Consent, AnAnswerFromAnotherThreadWakesTheWaiterAndCopiesShareIt) {
  Consent consent(Permissions{0x3F});
  Consent console_copy = consent;
  std::thread console([console_copy] {
    std::this_thread::sleep_for(20ms);
    console_copy.answer(Permissions{0x05});
  });
  // The waiter returns with the answer long before its deadline.
  EXPECT_EQ(consent.wait_until(Clock::now() + 60s), Permissions{0x05});
  console.join();
}

TEST(Consent, TwoConsolesRacingTheDeadlineLeaveOneAnswer) {
  for (int round = 0; round < 20; ++round) {
    Consent consent(Permissions{0x3F});
    std::thread a([consent] { consent.answer(Permissions{0x01}); });
    std::thread b([consent] { consent.answer(Permissions{0x02}); });
    auto seen = consent.wait_until(Clock::now() + 1ms);
    a.join();
    b.join();
    auto settled = consent.wait_until(Clock::now());
    ASSERT_TRUE(settled == Permissions{0x01} || settled == Permissions{0x02});
    if (seen) {
      EXPECT_EQ(seen, settled);
    }
  }
}

// The asking side stops waiting: the waiter wakes at once, the console sees the question is no
// longer asked, and an answer typed late for it counts for nothing.
TEST(Consent, AWithdrawnQuestionWakesItsWaiterAndTakesNoAnswer) {
  Consent consent(Permissions{0x3F});
  Consent console_copy = consent;
  EXPECT_TRUE(console_copy.open());
  std::thread engine([consent] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(consent.withdraw(), std::nullopt);
  });
  const auto start = Clock::now();
  EXPECT_EQ(consent.wait_until(start + 60s), std::nullopt);
  EXPECT_LT(Clock::now() - start, 30s);
  engine.join();
  EXPECT_FALSE(console_copy.open());
  EXPECT_FALSE(console_copy.answer(Permissions{0x01}));
  EXPECT_EQ(consent.wait_until(Clock::now()), std::nullopt);
  EXPECT_EQ(consent.withdraw(), std::nullopt);  // a second withdrawal changes nothing

  // An answer that came first stands, and the withdrawal hands it back.
  Consent answered(Permissions{0x3F});
  EXPECT_TRUE(answered.answer(Permissions{0x01}));
  EXPECT_FALSE(answered.answer(Permissions{0x02}));
  EXPECT_EQ(answered.withdraw(), Permissions{0x01});
  EXPECT_FALSE(answered.open());
  EXPECT_EQ(answered.wait_until(Clock::now()), Permissions{0x01});
}

}  // namespace
