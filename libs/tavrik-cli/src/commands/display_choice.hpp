#pragma once
// Which display a command works on: the one named by `--display`, else the primary one, else the
// first listed.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "command.hpp"
#include "tavrik-pal/capture.hpp"

namespace tavrik {

// The target whose id text is exactly `wanted`, or the primary (else first) one without it.
// Errors: "no display with id `{wanted}`", "no display available".
std::expected<tavrik_pal::capture::CaptureTarget, CommandError> choose_display(
    const std::vector<tavrik_pal::capture::CaptureTarget>& targets, const std::optional<std::string>& wanted);

}  // namespace tavrik
