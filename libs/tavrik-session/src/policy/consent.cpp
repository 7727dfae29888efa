#include "tavrik-session/policy/consent.hpp"

#include <condition_variable>
#include <mutex>

namespace tavrik_session::policy {

struct Consent::State {
  explicit State(Permissions limit) : limit(limit) {}
  const Permissions limit;
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<Permissions> answer;
};

Consent::Consent(Permissions limit) : state_(std::make_shared<State>(limit)) {}

void Consent::answer(Permissions granted) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answer) return;
    state_->answer = granted;
  }
  state_->answered.notify_all();
}

std::optional<Permissions> Consent::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  state_->answered.wait_until(lock, deadline, [&] { return state_->answer.has_value(); });
  return state_->answer;
}

Permissions Consent::limit() const { return state_->limit; }

}  // namespace tavrik_session::policy
