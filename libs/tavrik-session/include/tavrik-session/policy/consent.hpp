#pragma once
// The one-shot meeting point between a thread that asked the person at this computer a question
// and the console that reads the answer. Copies share one record.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "tavrik-proto/access.hpp"

namespace tavrik_session::policy {

using tavrik_proto::access::Permissions;

class Consent {
 public:
  // `limit`: the most the answer may grant (the policy's ceiling when the question was asked);
  // the console reads it to bound what it offers, and the engine bounds the answer by it again.
  explicit Consent(Permissions limit);

  // Stores the answer and wakes every waiter when none is stored yet; later answers change
  // nothing. An empty set is an answer: "no".
  void answer(Permissions granted) const;

  // The stored answer as soon as there is one (also one given before the call, or after the
  // deadline passed); nothing once the monotonic clock reaches `deadline` without an answer.
  std::optional<Permissions> wait_until(std::chrono::steady_clock::time_point deadline) const;

  Permissions limit() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrik_session::policy
