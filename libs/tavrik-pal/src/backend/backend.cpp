#include "tavrik-pal/backend.hpp"

#include <algorithm>

#include "tavrik-pal/null_backend.hpp"

namespace tavrik_pal {

std::vector<std::unique_ptr<PlatformBackend>> compiled_backends() {
  std::vector<std::unique_ptr<PlatformBackend>> backends;
  backends.push_back(std::make_unique<backend::null::NullBackend>());
  std::stable_sort(backends.begin(), backends.end(),
                   [](const auto& a, const auto& b) { return a->priority() > b->priority(); });
  return backends;
}

std::expected<std::unique_ptr<PlatformBackend>, PalError> default_backend() {
  for (auto& backend : compiled_backends()) {
    if (backend->is_available()) return std::move(backend);
  }
  return std::unexpected(
      PalError::Unsupported{"default_backend", "no backend compiled into this program can work on this machine"});
}

}  // namespace tavrik_pal
