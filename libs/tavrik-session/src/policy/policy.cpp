/*
 * Decides which sign-in methods the host offers, checks password proofs and throttles failed
 * attempts, both per device and for the host as a whole. All state lives in one State behind a
 * mutex and is shared by copies; each public method takes the lock and calls a State helper.
 * attempt_password runs the lockout check, the verification and the failure bookkeeping under one
 * lock, so no other attempt can fall between them. A device is locked out once it passes
 * max_attempts failures, and the whole host once failures from all devices pass four times that.
 */
#include "tavrik-session/policy/policy.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace tavrik_session::policy {
namespace {

using std::chrono::seconds;
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturating_add_one(std::uint32_t n) { return n == u32_max ? n : n + 1; }

// The device's wait past `max_attempts`: 10, 20, 40, … 2560 seconds, then 4500 for good.
std::uint32_t device_wait(std::uint32_t over) {
  // Capping the shift at 12 keeps it in range: over 1 gives 2, so 10 s; over 9 gives 512, so 2560
  // s; over 10 or more is capped at 900, so 4500 s.
  std::uint64_t doubled = std::uint64_t{1} << std::min<std::uint32_t>(over, 12);
  return static_cast<std::uint32_t>(5 * std::min<std::uint64_t>(doubled, 900));
}

// The host's wait past its threshold: 10, 20, 40, 80, then 120 seconds.
std::uint32_t global_wait(std::uint32_t over) { return over <= 4 ? 5u << over : 120u; }

}  // namespace

// The member functions are called with `mutex` held.
struct Policy::State {
  PolicyConfig config;
  MonotonicClock clock;
  std::mutex mutex;
  std::unordered_map<DeviceId, FailureRecord> failures;
  std::uint32_t global_failures = 0;
  std::optional<Instant> global_until;

  std::optional<std::uint64_t> locked_for(const DeviceId& device) const;
  bool check_password(const tavrik_crypto::password::Binding& binding, const tavrik_crypto::password::Proof& proof) const;
  std::uint32_t note_failure(const DeviceId& device);
  std::uint32_t attempts_left(const DeviceId& device) const;
};

std::optional<std::uint64_t> Policy::State::locked_for(const DeviceId& device) const {
  auto entry = config.known_peers.get(device);
  // A verified known peer with permissions escapes the host-wide lockout, though not its own
  // device lockout.
  const bool exempt = entry && entry->verified && !entry->permissions.empty();

  std::optional<Instant> until;
  if (auto it = failures.find(device); it != failures.end()) until = it->second.locked_until;
  // Where both apply, the later end counts.
  if (!exempt && global_until) until = until ? std::max(*until, *global_until) : *global_until;
  if (!until) return std::nullopt;

  const Instant now = clock();
  if (*until <= now) return std::nullopt;
  // The seconds are rounded down but reported as at least 1, so a lock with 300 ms left reads as 1
  // second rather than as no lock.
  auto left = std::chrono::duration_cast<seconds>(*until - now).count();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(left, 1));
}

bool Policy::State::check_password(const tavrik_crypto::password::Binding& binding,
                                   const tavrik_crypto::password::Proof& proof) const {
  bool accepted = false;
  if (config.one_time) accepted = config.one_time->verifier.verify(binding, proof);
  // The permanent password counts only when unattended access is on, and it is checked even when
  // the one-time password already matched.
  if (config.unattended && config.permanent) accepted = config.permanent->verify(binding, proof) || accepted;
  return accepted;
}

std::uint32_t Policy::State::note_failure(const DeviceId& device) {
  const Instant now = clock();
  const std::uint32_t max_attempts = config.max_attempts;

  // The first failure creates a zeroed record.
  FailureRecord& record = failures[device];
  record.failures = saturating_add_one(record.failures);
  std::uint32_t wait_device = 0;
  // With max_attempts 3, the fourth failure is one over and locks the device for 10 s; failures at
  // or under the limit clear any lock.
  if (record.failures > max_attempts) {
    wait_device = device_wait(record.failures - max_attempts);
    record.locked_until = now + seconds(wait_device);
  } else {
    record.locked_until.reset();
  }

  global_failures = saturating_add_one(global_failures);
  // Four times max_attempts, saturating instead of overflowing: with max_attempts 3 the threshold
  // is 12, and the 13th failure locks the host for 10 s.
  const std::uint32_t threshold = max_attempts > u32_max / 4 ? u32_max : 4 * max_attempts;
  std::uint32_t wait_global = 0;
  if (global_failures > threshold) {
    wait_global = global_wait(global_failures - threshold);
    global_until = now + seconds(wait_global);
  }
  // The caller is told the longer of the two waits.
  return std::max(wait_device, wait_global);
}

std::uint32_t Policy::State::attempts_left(const DeviceId& device) const {
  std::uint32_t count = 0;
  if (auto it = failures.find(device); it != failures.end()) count = it->second.failures;
  // The count can run past max_attempts, so the subtraction is guarded to give 0.
  return count >= config.max_attempts ? 0 : config.max_attempts - count;
}

Policy::Policy(PolicyConfig config, MonotonicClock clock) : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  state_->clock = clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); });
}

AuthMethods Policy::methods() const {
  std::lock_guard lock(state_->mutex);
  const auto& c = state_->config;
  // The permanent password is offered on its own only when unattended access is on.
  const bool permanent_alone = c.permanent && c.unattended;
  std::uint32_t bits = 0;
  if (c.one_time || permanent_alone) bits |= AuthMethods::PASSWORD;
  if (c.ask) bits |= AuthMethods::PROMPT;
  if (!c.known_peers.empty()) bits |= AuthMethods::KNOWN_KEY;
  if (permanent_alone) bits |= AuthMethods::UNATTENDED;
  return AuthMethods{bits};
}

PasswordParams Policy::password_params() const {
  std::lock_guard lock(state_->mutex);
  const auto& c = state_->config;
  // The one-time verifier's parameters win over the permanent one's; with neither, the configured
  // salt goes out with zero costs.
  const PasswordVerifier* v = c.one_time ? &c.one_time->verifier : c.permanent ? &*c.permanent : nullptr;
  if (!v) return PasswordParams{c.salt, 0, 0, 0};
  return PasswordParams{v->salt, v->m_cost, v->t_cost, v->p_cost};
}

std::uint16_t Policy::prompt_seconds() const {
  std::lock_guard lock(state_->mutex);
  return state_->config.ask ? state_->config.prompt_seconds : 0;
}

std::string Policy::note() const {
  std::lock_guard lock(state_->mutex);
  return state_->config.note;
}

Permissions Policy::ceiling() const {
  std::lock_guard lock(state_->mutex);
  return state_->config.ceiling;
}

Permissions Policy::suggested() const {
  std::lock_guard lock(state_->mutex);
  return state_->config.suggested;
}

std::optional<Permissions> Policy::known_grant(const DeviceId& device) const {
  std::lock_guard lock(state_->mutex);
  auto entry = state_->config.known_peers.get(device);
  if (!entry || !entry->verified || entry->permissions.empty()) return std::nullopt;
  return entry->permissions & state_->config.ceiling;
}

std::optional<std::uint64_t> Policy::locked_for(const DeviceId& device) const {
  std::lock_guard lock(state_->mutex);
  return state_->locked_for(device);
}

bool Policy::check_password(const tavrik_crypto::password::Binding& binding,
                            const tavrik_crypto::password::Proof& proof) const {
  std::lock_guard lock(state_->mutex);
  return state_->check_password(binding, proof);
}

std::uint32_t Policy::note_failure(const DeviceId& device) const {
  std::lock_guard lock(state_->mutex);
  return state_->note_failure(device);
}

// A success clears this device's record and also the host-wide count and lock.
void Policy::clear_failures(const DeviceId& device) const {
  std::lock_guard lock(state_->mutex);
  state_->failures.erase(device);
  state_->global_until.reset();
  state_->global_failures = 0;
}

std::uint32_t Policy::attempts_left(const DeviceId& device) const {
  std::lock_guard lock(state_->mutex);
  return state_->attempts_left(device);
}

Policy::PasswordAttempt Policy::attempt_password(const DeviceId& device,
                                                 const tavrik_crypto::password::Binding& binding,
                                                 const tavrik_crypto::password::Proof& proof) const {
  std::lock_guard lock(state_->mutex);
  // A locked device's proof is not checked and no failure is counted; only the seconds left are
  // returned.
  if (auto locked = state_->locked_for(device)) return PasswordAttempt{false, false, *locked, 0};
  if (state_->check_password(binding, proof)) return PasswordAttempt{true, true, 0, 0};
  const std::uint32_t wait = state_->note_failure(device);
  return PasswordAttempt{true, false, wait, state_->attempts_left(device)};
}

}  // namespace tavrik_session::policy
