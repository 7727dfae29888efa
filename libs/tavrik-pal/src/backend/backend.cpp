/*
 * Builds the list of backends compiled into this program, ordered by priority with the highest
 * first, and picks the first one that says it can work on this machine. As shown, the list holds
 * the null backend alone, and the sort is kept for when there are more.
 */
#include "tavrik-pal/backend.hpp"

#include <utility>

#include "tavrik-pal/null_backend.hpp"

namespace tavrik_pal {

std::vector<std::unique_ptr<PlatformBackend>> compiled_backends() {
  std::vector<std::unique_ptr<PlatformBackend>> backends;
  backends.push_back(std::make_unique<backend::null::NullBackend>());
  // Best first; an insertion sort keeps backends of equal priority in the order compiled in.
  for (std::size_t i = 1; i < backends.size(); ++i) {
    for (std::size_t j = i; j > 0 && backends[j - 1]->priority() < backends[j]->priority(); --j) {
      std::swap(backends[j - 1], backends[j]);
    }
  }
  return backends;
}

std::expected<std::unique_ptr<PlatformBackend>, PalError> default_backend() {
  // A fresh list is built on each call, so the backend returned is a new object that the caller
  // owns, and the others are destroyed.
  for (auto& backend : compiled_backends()) {
    if (backend->is_available()) return std::move(backend);
  }
  return std::unexpected(
      PalError::Unsupported{"default_backend", "no backend compiled into this program can work on this machine"});
}

}  // namespace tavrik_pal
