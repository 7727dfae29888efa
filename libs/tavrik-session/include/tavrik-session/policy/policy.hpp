#pragma once
// Who may come in and with what: the sign-in methods this host offers, the password check, what
// the address book grants, and the failure counts and lock-outs that throttle password guessing,
// per device and for the whole host. One Policy is shared by every session of a share server, so
// failures outlive a session; copies of the handle share one state behind one mutex, which no
// operation holds while doing anything slow or taking another lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavrik-crypto/identity.hpp"
#include "tavrik-crypto/password.hpp"
#include "tavrik-proto/access.hpp"
#include "tavrik-session/address_book.hpp"

namespace tavrik_session::policy {

using tavrik_crypto::identity::DeviceId;
using tavrik_crypto::password::PasswordVerifier;
using tavrik_proto::access::AuthMethods;
using tavrik_proto::access::PasswordParams;
using tavrik_proto::access::Permissions;
using Instant = std::chrono::steady_clock::time_point;
// Where the policy reads the monotonic time; tests pass their own to place a lock exactly.
using MonotonicClock = std::function<Instant()>;

// This run's one-time password: the text shown to the user and its verifier.
struct OneTimePassword {
  std::string text;
  PasswordVerifier verifier;
};

// What the host command settles once for the life of the run.
struct PolicyConfig {
  std::string note;  // the name this host announces (Hello and every challenge)
  std::optional<OneTimePassword> one_time;
  std::optional<PasswordVerifier> permanent;
  tavrik_crypto::password::Salt salt{};  // the challenge's salt when there is no password at all
  settings::KnownPeers known_peers;
  Permissions ceiling;        // the most any peer can ever be granted
  Permissions suggested;      // what a prompt offers by default; within the ceiling
  std::uint32_t max_attempts = 5;
  std::uint16_t prompt_seconds = 30;
  bool ask = false;         // the person at this computer may be asked
  bool unattended = false;  // the permanent password alone lets a peer in
};

struct FailureRecord {
  std::uint32_t failures = 0;  // saturating
  std::optional<Instant> locked_until;
};

class Policy {
 public:
  // A policy that lets nobody in (no method offered).
  Policy() : Policy(PolicyConfig{}) {}
  explicit Policy(PolicyConfig config, MonotonicClock clock = {});

  // PASSWORD with a one-time password, or a permanent one and unattended; PROMPT when asking is
  // on; KNOWN_KEY when the address book has any entry; UNATTENDED with a permanent password and
  // unattended. Nothing means nobody can get in.
  AuthMethods methods() const;
  // The one-time verifier's salt and costs, else the permanent verifier's (unattended or not),
  // else `salt` with costs 0.
  PasswordParams password_params() const;
  // The prompt's seconds when asking is on, else 0.
  std::uint16_t prompt_seconds() const;
  std::string note() const;
  Permissions ceiling() const;
  Permissions suggested() const;

  // What the address book grants a verified entry with permissions, within the ceiling (which
  // can leave nothing); nothing for any other device.
  std::optional<Permissions> known_grant(const DeviceId& device) const;
  // Whole seconds (truncated, at least 1) until the later of the device's own lock and the
  // global one; a verified address-book entry that grants something is not held by the global
  // lock. Nothing when not locked.
  std::optional<std::uint64_t> locked_for(const DeviceId& device) const;
  // Checks a proof against the one-time verifier and, when unattended, the permanent one; both
  // run when both apply, so the time taken does not tell which one matched.
  bool check_password(const tavrik_crypto::password::Binding& binding,
                      const tavrik_crypto::password::Proof& proof) const;
  // Counts one wrong password for the device and for the host; gives the seconds the device must
  // now wait (the longer of its own lock and the global one), 0 when none.
  std::uint32_t note_failure(const DeviceId& device) const;
  // Forgets the device's failures and lifts the global lock: a sign-in succeeded.
  void clear_failures(const DeviceId& device) const;
  // Wrong passwords the device may still give before it is locked out.
  std::uint32_t attempts_left(const DeviceId& device) const;

  // One password attempt as a sign-in makes it: the lock, the check and the count in one step, so
  // that sign-ins running side by side cannot all pass the lock before any failure is counted.
  struct PasswordAttempt {
    bool checked = false;   // false: refused for a lock-out already running, the proof unread
    bool accepted = false;
    std::uint64_t wait_seconds = 0;  // a lock-out the device must now wait out; 0 when none
    std::uint32_t attempts_left = 0;
  };
  PasswordAttempt attempt_password(const DeviceId& device, const tavrik_crypto::password::Binding& binding,
                                   const tavrik_crypto::password::Proof& proof) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrik_session::policy
