/*
 * Picks the capture target a command works on: the target whose id text matches `wanted` exactly,
 * else the first marked primary, else the first listed.
 */
#include "display_choice.hpp"

#include <fmt/format.h>

namespace tavrik {

std::expected<tavrik_pal::capture::CaptureTarget, CommandError> choose_display(
    const std::vector<tavrik_pal::capture::CaptureTarget>& targets, const std::optional<std::string>& wanted) {
  if (wanted) {
    for (const auto& target : targets) {
      if (target.id.text() == *wanted) return target;
    }
    // A wanted id that matches nothing is an error; it never falls back to the primary display.
    return failure(fmt::format("no display with id `{}`", *wanted));
  }
  for (const auto& target : targets) {
    if (target.primary) return target;
  }
  if (targets.empty()) return failure("no display available");
  return targets.front();
}

}  // namespace tavrik
