// The policy's answers to the sign-in, and its arithmetic of failures and lock-outs.

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavrik-session/policy/policy.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_crypto::identity::DeviceId;
using tavrik_crypto::password::PasswordVerifier;
using tavrik_session::policy::Instant;
using tavrik_session::policy::OneTimePassword;
using tavrik_session::policy::Permissions;
using tavrik_session::policy::Policy;
using tavrik_session::policy::PolicyConfig;
using tavrik_session::settings::KnownPeer;
using tavrik_session::settings::KnownPeers;

// Each byte of the id is set to b, so device(1), device(2) and so on are distinct devices, and a
// small integer is enough to name one.
DeviceId device(std::uint8_t b) {
  DeviceId id;
  id.bytes.fill(b);
  return id;
}

// Two verifiers made once (each costs one Argon2id run).
const PasswordVerifier& one_time_verifier() {
  // The static is built on the first call only, and later calls return the same object, so table
  // rows and proofs can refer to it for the rest of the run.
  static const PasswordVerifier v = *PasswordVerifier::create("one-time");
  return v;
}
const PasswordVerifier& permanent_verifier() {
  static const PasswordVerifier v = *PasswordVerifier::create("permanent");
  return v;
}

// Builds an address book by passing each listed peer to remember in order.
KnownPeers book(std::initializer_list<KnownPeer> peers) {
  KnownPeers b;
  for (const auto& p : peers) b.remember(p);
  return b;
}

// A clock the test moves by hand.
struct FakeClock {
  // The instant sits behind a shared_ptr so that every function handed out reads the same value,
  // and advance moves the time the Policy sees; it starts 1000 hours past the epoch.
  std::shared_ptr<Instant> now = std::make_shared<Instant>(Instant{} + 1000h);
  tavrik_session::policy::MonotonicClock function() const {
    // The lambda holds its own copy of the shared_ptr, so it keeps working when the FakeClock that
    // made it is gone.
    return [now = now] { return *now; };
  }
  void advance(std::chrono::nanoseconds d) const { *now += d; }
};

TEST(Policy, OffersTheMethodsItsSettingsAllow) {
  struct Row {
    const char* name;
    bool one_time, permanent, unattended, ask, known;
    std::uint32_t methods;
  };
  // The expected masks add up: a one-time password gives 0x01, asking 0x02, an address book 0x04,
  // and a permanent password 0x08 only when unattended is also on, which makes 0x0F for
  // everything.
  const Row rows[] = {
      {"nothing switched on", false, false, false, false, false, 0x00},
      {"one-time password", true, false, false, false, false, 0x01},
      {"permanent password, attended", false, true, false, false, false, 0x00},
      {"permanent password, unattended", false, true, true, false, false, 0x09},
      {"unattended without a permanent password", false, false, true, false, false, 0x00},
      {"asking", false, false, false, true, false, 0x02},
      {"an address book", false, false, false, false, true, 0x04},
      {"everything", true, true, true, true, true, 0x0F},
  };
  for (const auto& row : rows) {
    PolicyConfig c;
    if (row.one_time) c.one_time = OneTimePassword{"x", one_time_verifier()};
    if (row.permanent) c.permanent = permanent_verifier();
    c.unattended = row.unattended;
    c.ask = row.ask;
    // The only peer is unverified and grants nothing, yet the row expects 0x04, so a non-empty
    // book turns on its method by itself.
    if (row.known) c.known_peers = book({KnownPeer{device(7), false, Permissions{}, "", ""}});
    EXPECT_EQ(Policy(c).methods().bits, row.methods) << row.name;
  }
}

TEST(Policy, ChallengesWithTheVerifierThatWillCheckTheProof) {
  PolicyConfig c;
  c.salt.fill(0xAB);
  // With no password set, the parameters carry the configured salt and all three costs are zero.
  EXPECT_EQ(Policy(c).password_params(), (tavrik_proto::access::PasswordParams{c.salt, 0, 0, 0}));

  // A permanent password that does not let anybody in alone still gives its salt and costs.
  c.permanent = permanent_verifier();
  const auto& p = *c.permanent;
  EXPECT_EQ(Policy(c).password_params(), (tavrik_proto::access::PasswordParams{p.salt, p.m_cost, p.t_cost, p.p_cost}));

  c.one_time = OneTimePassword{"x", one_time_verifier()};
  // Once a one-time password is set as well, its salt is the one offered, not the permanent one's.
  EXPECT_EQ(Policy(c).password_params().salt, one_time_verifier().salt);
  // With ask off the prompt length reads 0; only once ask is on does the configured 45 come back.
  EXPECT_EQ(Policy(c).prompt_seconds(), 0);
  c.ask = true;
  c.prompt_seconds = 45;
  EXPECT_EQ(Policy(c).prompt_seconds(), 45);
}

TEST(Policy, AcceptsTheOneTimeProofAndThePermanentOneOnlyWhenUnattended) {
  tavrik_crypto::password::Binding binding;
  binding.fill(0x42);
  const auto one_time_proof = tavrik_crypto::password::proof(one_time_verifier().hash, binding);
  const auto permanent_proof = tavrik_crypto::password::proof(permanent_verifier().hash, binding);
  tavrik_crypto::password::Proof garbage{};

  struct Row {
    const char* name;
    bool unattended;
    // The row keeps a reference, which is fine because the three proofs above outlive the loop.
    const tavrik_crypto::password::Proof& proof;
    bool accepted;
  };
  const Row rows[] = {
      {"one-time, attended", false, one_time_proof, true},
      {"one-time, unattended", true, one_time_proof, true},
      {"permanent, attended", false, permanent_proof, false},
      {"permanent, unattended", true, permanent_proof, true},
      {"anything else", true, garbage, false},
  };
  for (const auto& row : rows) {
    PolicyConfig c;
    c.one_time = OneTimePassword{"x", one_time_verifier()};
    c.permanent = permanent_verifier();
    c.unattended = row.unattended;
    EXPECT_EQ(Policy(c).check_password(binding, row.proof), row.accepted) << row.name;
  }
  // A proof bound to another handshake is worth nothing.
  tavrik_crypto::password::Binding other;
  other.fill(0x43);
  PolicyConfig c;
  c.one_time = OneTimePassword{"x", one_time_verifier()};
  // The proof was made for binding 0x42, so it fails under 0x43 even though the password is right.
  EXPECT_FALSE(Policy(c).check_password(other, one_time_proof));
}

TEST(Policy, TheAddressBookGrantsOnlyVerifiedEntriesWithinTheCeiling) {
  PolicyConfig c;
  c.ceiling = Permissions{Permissions::VIEW | Permissions::INPUT};
  c.known_peers = book({KnownPeer{device(1), true, Permissions{0x07}, "", ""},
                        KnownPeer{device(2), false, Permissions{0x07}, "", ""},
                        KnownPeer{device(3), true, Permissions{}, "", ""},
                        KnownPeer{device(4), true, Permissions{Permissions::FILES}, "", ""}});
  Policy policy(c);
  // The entry grants 0x07 and the ceiling VIEW | INPUT leaves 0x03: the grant is what the entry
  // and the ceiling have in common.
  EXPECT_EQ(policy.known_grant(device(1)), Permissions{0x03});
  EXPECT_EQ(policy.known_grant(device(2)), std::nullopt);  // not verified
  EXPECT_EQ(policy.known_grant(device(3)), std::nullopt);  // grants nothing
  // Unlike device 3, whose empty entry gives nullopt, an entry emptied only by the ceiling still
  // gives an engaged empty set.
  EXPECT_EQ(policy.known_grant(device(4)), Permissions{});  // known, but the ceiling leaves nothing
  EXPECT_EQ(policy.known_grant(device(5)), std::nullopt);  // not in the book
}

TEST(Policy, AWrongPasswordLadderPerDevice) {
  FakeClock clock;
  PolicyConfig c;
  c.max_attempts = 5;
  Policy policy(c, clock.function());
  // The first max_attempts failures cost nothing, then the wait starts at 10 s and doubles each
  // time, 10 to 2560, until the next step, 5120, is capped at 4500. Seventeen failures stay below
  // the host threshold of 4 × 5 = 20, so only this device is held.
  const std::uint32_t waits[] = {0, 0, 0, 0, 0, 10, 20, 40, 80, 160, 320, 640, 1280, 2560, 4500, 4500, 4500};
  const std::uint32_t left[] = {4, 3, 2, 1, 0, 0};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    EXPECT_EQ(policy.note_failure(device(1)), waits[i]) << "failure " << i + 1;
    if (i < std::size(left)) {
      EXPECT_EQ(policy.attempts_left(device(1)), left[i]) << "failure " << i + 1;
    }
  }
  EXPECT_EQ(policy.locked_for(device(1)), 4500u);
  // Failures are counted per device, so device 2 still has all five attempts.
  EXPECT_EQ(policy.attempts_left(device(2)), 5u);

  policy.clear_failures(device(1));
  EXPECT_EQ(policy.locked_for(device(1)), std::nullopt);
  EXPECT_EQ(policy.attempts_left(device(1)), 5u);
}

// Sign-ins run side by side, each from a machine of its own (a guesser can make new keys at will):
// however the attempts interleave, exactly as many proofs are read as the host's lock-out
// allows, and a right password that comes after it is turned away unread.
TEST(Policy, GuessesMadeSideBySideStopAtTheLockOut) {
  FakeClock clock;
  PolicyConfig c;
  c.max_attempts = 3;  // the host locks after 4 x 3 = 12 failures, at the 13th
  c.one_time = OneTimePassword{"x", one_time_verifier()};
  Policy policy(c, clock.function());
  tavrik_crypto::password::Binding binding;
  binding.fill(0x42);
  const tavrik_crypto::password::Proof wrong{};

  constexpr int kGuessers = 40;
  // The latch releases all forty threads together, so the attempts really do overlap.
  std::latch start(kGuessers);
  std::atomic<int> checked{0}, accepted{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuessers; ++i) {
    guessers.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread uses its own device, 1 to 40, and makes a single attempt, so no per-device
      // ladder comes into play; only the host-wide count stops them.
      const auto attempt = policy.attempt_password(device(static_cast<std::uint8_t>(i + 1)), binding, wrong);
      if (attempt.checked) ++checked;
      if (attempt.accepted) ++accepted;
    });
  }
  for (auto& t : guessers) t.join();
  EXPECT_EQ(checked.load(), 13);
  EXPECT_EQ(accepted.load(), 0);

  const auto right = tavrik_crypto::password::proof(one_time_verifier().hash, binding);
  const auto late = policy.attempt_password(device(0xEE), binding, right);
  EXPECT_FALSE(late.checked);
  EXPECT_FALSE(late.accepted);
  // The first refusal after the host lock asks for 10 s, the first step of the global ladder.
  EXPECT_EQ(late.wait_seconds, 10u);
}

TEST(Policy, WithNoAttemptsAllowedTheFirstFailureLocksTheDeviceAndTheHost) {
  FakeClock clock;
  PolicyConfig c;
  c.max_attempts = 0;
  Policy policy(c, clock.function());
  // With no free attempts, the first failure already lands on the 10 s step, and the host
  // threshold of 4 × 0 = 0 is reached at once.
  EXPECT_EQ(policy.note_failure(device(1)), 10u);
  EXPECT_EQ(policy.locked_for(device(1)), 10u);
  EXPECT_EQ(policy.locked_for(device(2)), 10u);  // the global lock
  EXPECT_EQ(policy.attempts_left(device(1)), 0u);
}

TEST(Policy, TheGlobalLockGrowsToTwoMinutesAndSparesVouchedForPeers) {
  FakeClock clock;
  PolicyConfig c;
  c.max_attempts = 5;
  c.known_peers = book({KnownPeer{device(200), true, Permissions{Permissions::VIEW}, "", ""},
                        KnownPeer{device(201), true, Permissions{}, "", ""}});
  Policy policy(c, clock.function());
  // Twenty devices with one wrong password each reach the threshold of 4 × 5 without a lock.
  for (std::uint8_t d = 1; d <= 20; ++d) ASSERT_EQ(policy.note_failure(device(d)), 0u);
  // Beyond the threshold, each failure from a new device raises the global wait: 10, 20, 40, 80,
  // then 160 is capped at 120.
  const std::uint32_t waits[] = {10, 20, 40, 80, 120, 120};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    EXPECT_EQ(policy.note_failure(device(static_cast<std::uint8_t>(30 + i))), waits[i]) << i;
  }
  EXPECT_EQ(policy.locked_for(device(99)), 120u);
  EXPECT_EQ(policy.locked_for(device(200)), std::nullopt);  // verified and granting something
  // As with known_grant, an entry that grants nothing earns no exemption.
  EXPECT_EQ(policy.locked_for(device(201)), 120u);          // verified but granting nothing

  // Its own failures hold a vouched-for peer all the same.
  for (int i = 0; i < 6; ++i) policy.note_failure(device(200));
  // Device 200 has five free attempts, and its sixth failure puts it on the 10 s step of its own
  // ladder.
  EXPECT_EQ(policy.locked_for(device(200)), 10u);

  // Any successful sign-in lifts the global lock.
  policy.clear_failures(device(3));
  EXPECT_EQ(policy.locked_for(device(99)), std::nullopt);
}

TEST(Policy, LockedForCountsWholeSecondsButNeverZero) {
  FakeClock clock;
  PolicyConfig c;
  c.max_attempts = 0;
  Policy policy(c, clock.function());
  policy.note_failure(device(1));  // locked for 10 s
  struct Row {
    std::chrono::milliseconds elapsed;
    std::optional<std::uint64_t> left;
  };
  // The remaining time is counted down in whole seconds, but never to zero: 9.9 s left reads 9,
  // 3.9 s reads 3, 0.4 s and 0.001 s both read 1, and at exactly 10 s the lock is gone.
  const Row rows[] = {{0ms, 10}, {100ms, 9}, {6100ms, 3}, {9600ms, 1}, {9999ms, 1}, {10000ms, std::nullopt}};
  auto at = 0ms;
  for (const auto& row : rows) {
    // Each row gives the total time elapsed, so the clock moves by the difference from the
    // previous row.
    clock.advance(row.elapsed - at);
    at = row.elapsed;
    EXPECT_EQ(policy.locked_for(device(1)), row.left) << row.elapsed.count() << " ms";
  }
}

TEST(Policy, AHugeAttemptLimitDoesNotWrapTheGlobalThreshold) {
  FakeClock clock;
  PolicyConfig c;
  c.max_attempts = 1u << 30;  // four times this does not fit in 32 bits
  Policy policy(c, clock.function());
  // 4 × 2^30 is 2^32, which would wrap to 0 in 32 bits and lock the host at the first failure, as
  // a limit of 0 does. Here there is no wait and device 2 stays free.
  EXPECT_EQ(policy.note_failure(device(1)), 0u);
  EXPECT_EQ(policy.locked_for(device(2)), std::nullopt);
}

}  // namespace
