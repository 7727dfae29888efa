/*
 * Turns each PalError alternative into a one-line English message. Texts has one call operator per
 * alternative, and PalError::text hands it to std::visit over the stored value. std::visit needs
 * an overload for every alternative the variant can hold, or the visit does not compile.
 * Alternatives without fields get fixed text, and the rest splice their fields into a format
 * string.
 */
#include "tavrik-pal/error.hpp"

#include <fmt/format.h>

namespace tavrik_pal::error {

namespace {

struct Texts {
  std::string operator()(const PalError::Unsupported& e) const {
    return fmt::format("unsupported operation `{}`: {}", e.what, e.detail);
  }
  std::string operator()(const PalError::Timeout&) const { return "capture timed out"; }
  std::string operator()(const PalError::PermissionDenied& e) const {
    return fmt::format("permission `{}` denied: {}", e.permission, e.hint);
  }
  std::string operator()(const PalError::ConsentRequired& e) const {
    // The flag is spelled out as true or false rather than printed as 1 or 0.
    return fmt::format("user consent required (persistable: {})", e.persistable ? "true" : "false");
  }
  std::string operator()(const PalError::TargetLost&) const { return "capture target no longer exists"; }
  std::string operator()(const PalError::ModeChanged&) const { return "display mode changed, capturer is stale"; }
  std::string operator()(const PalError::DesktopSwitched&) const { return "interactive desktop switched"; }
  std::string operator()(const PalError::Preempted&) const { return "capture pre-empted by another client"; }
  std::string operator()(const PalError::DeviceLost&) const { return "graphics device lost or reset"; }
  // InvalidArgument{"max_fps", "must be at least 1"} reads "invalid argument `max_fps`: must be at
  // least 1", which the capturer tests match exactly.
  std::string operator()(const PalError::InvalidArgument& e) const {
    return fmt::format("invalid argument `{}`: {}", e.parameter, e.detail);
  }
  std::string operator()(const PalError::InvalidState& e) const {
    // InvalidState{"select", "running"} gives "cannot `select` while in state `running`", so the
    // state field should be a state name and the attempted field a method name.
    return fmt::format("cannot `{}` while in state `{}`", e.attempted, e.state);
  }
  std::string operator()(const PalError::Os& e) const {
    // A negative code shows as its 64-bit two's complement.
    return fmt::format("os call `{}` failed with 0x{:x}: {}", e.call, static_cast<std::uint64_t>(e.code), e.detail);
  }
  std::string operator()(const PalError::Busy& e) const {
    return fmt::format("{} is in use by something else: {}", e.what, e.detail);
  }
  std::string operator()(const PalError::Backend& e) const {
    return fmt::format("backend `{}` failed: {}", e.backend, e.detail);
  }
};

}  // namespace

std::string PalError::text() const { return std::visit(Texts{}, value); }

}  // namespace tavrik_pal::error
