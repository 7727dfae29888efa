#pragma once
// The one error type of the platform layer: every capture, input, clipboard, start-up and firewall
// operation fails with a PalError, and callers show it by its text alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tavrik-base/alternatives.hpp"

namespace tavrik_pal::error {

struct PalError : tavrik_base::Alternatives<PalError> {
  // Fields called "fixed text" in the comments hold a constant name of a parameter, call or state
  // ("max_fps", "select", "running"); the others are built at run time.
  struct Unsupported {
    std::string what;  // fixed text
    std::string detail;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  struct Timeout {
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct PermissionDenied {
    std::string permission;  // fixed text
    std::string hint;
    friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
  };
  struct ConsentRequired {
    bool persistable = false;
    friend bool operator==(const ConsentRequired&, const ConsentRequired&) = default;
  };
  struct TargetLost {
    friend bool operator==(const TargetLost&, const TargetLost&) = default;
  };
  struct ModeChanged {
    friend bool operator==(const ModeChanged&, const ModeChanged&) = default;
  };
  struct DesktopSwitched {
    friend bool operator==(const DesktopSwitched&, const DesktopSwitched&) = default;
  };
  struct Preempted {
    friend bool operator==(const Preempted&, const Preempted&) = default;
  };
  struct DeviceLost {
    friend bool operator==(const DeviceLost&, const DeviceLost&) = default;
  };
  struct InvalidArgument {
    std::string parameter;  // fixed text
    std::string detail;
    friend bool operator==(const InvalidArgument&, const InvalidArgument&) = default;
  };
  struct InvalidState {
    std::string attempted;  // fixed text
    std::string state;      // fixed text
    friend bool operator==(const InvalidState&, const InvalidState&) = default;
  };
  struct Os {
    std::string call;  // fixed text
    std::int64_t code = 0;
    std::string detail;
    friend bool operator==(const Os&, const Os&) = default;
  };
  struct Busy {
    std::string what;  // fixed text
    std::string detail;
    friend bool operator==(const Busy&, const Busy&) = default;
  };
  struct Backend {
    std::string backend;  // fixed text
    std::string detail;
    friend bool operator==(const Backend&, const Backend&) = default;
  };

  // The kinds in their numbered order: index() is the kind's number.
  using Value = std::variant<Unsupported, Timeout, PermissionDenied, ConsentRequired, TargetLost, ModeChanged,
                             DesktopSwitched, Preempted, DeviceLost, InvalidArgument, InvalidState, Os, Busy, Backend>;
  static_assert(std::variant_size_v<Value> == 14);

  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, PalError> && std::is_constructible_v<Value, Kind &&>)
  PalError(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  std::size_t kind() const { return value.index(); }

  // The sentence a user sees, e.g. "cannot `select` while in state `running`".
  std::string text() const;

  friend bool operator==(const PalError&, const PalError&) = default;
};

}  // namespace tavrik_pal::error

namespace tavrik_pal {
using error::PalError;
}

template <>
struct fmt::formatter<tavrik_pal::error::PalError> : fmt::formatter<std::string_view> {
  auto format(const tavrik_pal::error::PalError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
