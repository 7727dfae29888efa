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
    if (state_->answer) return state_->answer;
    if (state_->withdrawn) return std::nullopt;
    state_->withdrawn = true;
  }
  state_->ended.notify_all();
  return std::nullopt;
}

bool Consent::open() const {
  std::lock_guard lock(state_->mutex);
  return !state_->answer && !state_->withdrawn;
}

std::optional<Permissions> Consent::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  state_->ended.wait_until(lock, deadline, [&] { return state_->answer.has_value() || state_->withdrawn; });
  return state_->answer;
}

Permissions Consent::limit() const { return state_->limit; }

}  // namespace tavrik_session::policy
