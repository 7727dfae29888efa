#pragma once
// Secrets held in local arrays are wiped when their scope ends, on every path out of it.

#include <sodium/utils.h>

#include <tuple>

namespace tavrik_crypto::detail {

// WipeOnExit wipe(shared, okm);  — both arrays are zeroed when `wipe` goes.
template <class... Arrays>
class WipeOnExit {
 public:
  explicit WipeOnExit(Arrays&... arrays) : arrays_(arrays...) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    std::apply([](auto&... a) { (sodium_memzero(a.data(), sizeof a), ...); }, arrays_);
  }

 private:
  std::tuple<Arrays&...> arrays_;
};

}  // namespace tavrik_crypto::detail
