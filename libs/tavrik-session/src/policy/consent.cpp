/*
 * Holds one request for permissions that can be settled only once, either by an answer or by a
 * withdrawal, and lets other threads wait for that outcome. Every copy of a Consent shares one
 * State through a shared_ptr, so whichever copy settles it first wins, and later answers or
 * withdrawals report that they came too late. Each change notifies under no lock, after the mutex
 * is released.
 */
#include "tavrik-session/policy/consent.hpp"

#include <condition_variable>
#include <mutex>

namespace tavrik_session::policy {

struct Consent::State {
  explicit State(Permissions limit) : limit(limit) {}
  const Permissions limit;
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<Permissions> answer;
  bool withdrawn = false;
  bool unanswerable = false;  // withdrawn because nobody here can answer
};

Consent::Consent(Permissions limit) : state_(std::make_shared<State>(limit)) {}

bool Consent::answer(Permissions granted) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answer || state_->withdrawn) return false;
    state_->answer = granted;
  }
  state_->ended.notify_all();
  return true;
}

std::optional<Permissions> Consent::withdraw() const {
  {
    std::lock_guard lock(state_->mutex);
    // A withdrawal that arrives after an answer hands that answer back, so the caller can still
    // act on the grant.
    if (state_->answer) return state_->answer;
    if (state_->withdrawn) return std::nullopt;
    state_->withdrawn = true;
  }
  state_->ended.notify_all();
  return std::nullopt;
}

bool Consent::nobody_can_answer() const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answer || state_->withdrawn) return false;
    state_->withdrawn = true;
    state_->unanswerable = true;
  }
  state_->ended.notify_all();
  return true;
}

bool Consent::unanswerable() const {
  std::lock_guard lock(state_->mutex);
  return state_->unanswerable;
}

bool Consent::open() const {
  std::lock_guard lock(state_->mutex);
  return !state_->answer && !state_->withdrawn;
}

std::optional<Permissions> Consent::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  // Returns the answer, or nullopt when the request was withdrawn or the deadline passed; the
  // predicate guards against spurious wakeups.
  state_->ended.wait_until(lock, deadline, [&] { return state_->answer.has_value() || state_->withdrawn; });
  return state_->answer;
}

Permissions Consent::limit() const { return state_->limit; }

}  // namespace tavrik_session::policy
