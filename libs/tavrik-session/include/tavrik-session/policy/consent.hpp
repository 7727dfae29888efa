#pragma once
// The one-shot meeting point between a thread that asked the person at this computer a question
// and the console that reads the answer. Copies share one record.
//
// A question ends once: answered by the console, or withdrawn by whichever side stops waiting
// first (the asking thread when its peer left, its session ended or the server stopped; the
// console when the deadline passed, or when it has nothing to read an answer from). A withdrawn question takes no answer, so a line typed for it
// late can never let anybody in, and the console can see that it is no longer asked.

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

  // Stores the answer and wakes every waiter while the question is open; gives whether it
  // counted (false: answered or withdrawn before). An empty set is an answer: "no".
  bool answer(Permissions granted) const;

  // Ends the question without an answer, waking every waiter. Gives the answer when one came
  // first (the question then stays answered), nothing otherwise.
  std::optional<Permissions> withdraw() const;

  // Withdraws the question because nobody at this computer can answer it (there is nothing to
  // read an answer from), which the asker then says instead of a refusal; gives whether it counted
  // (false: answered or withdrawn before).
  bool nobody_can_answer() const;
  // Whether the question was withdrawn that way.
  bool unanswerable() const;

  // Neither answered nor withdrawn: somebody still waits for the answer.
  bool open() const;

  // The stored answer as soon as there is one (also one given before the call, or after the
  // deadline passed); nothing once the monotonic clock reaches `deadline` without an answer, or
  // once the question is withdrawn.
  std::optional<Permissions> wait_until(std::chrono::steady_clock::time_point deadline) const;

  Permissions limit() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrik_session::policy
