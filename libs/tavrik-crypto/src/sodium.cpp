#include "sodium.hpp"

#include <sodium/core.h>

#include <cstdlib>
#include <mutex>

namespace tavrik_crypto::detail {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init fails only when the library cannot set itself up at all; nothing here could
    // then be trusted.
    if (sodium_init() < 0) std::abort();
  });
}

}  // namespace tavrik_crypto::detail
