#pragma once
// Clipboard text: what a poll reports, and the ClipboardAccess interface every backend implements.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "tavrik-base/alternatives.hpp"
#include "tavrik-pal/error.hpp"

namespace tavrik_pal::clipboard {

// The answer of ClipboardAccess::poll.
struct ClipboardChange : tavrik_base::Alternatives<ClipboardChange> {
  struct Unchanged {
    friend bool operator==(const Unchanged&, const Unchanged&) = default;
  };
  // The clipboard's new text.
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // The clipboard no longer holds text.
  struct Cleared {
    friend bool operator==(const Cleared&, const Cleared&) = default;
  };

  using Value = std::variant<Unchanged, Text, Cleared>;
  static_assert(std::variant_size_v<Value> == 3);
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, ClipboardChange> && std::is_constructible_v<Value, Kind &&>)
  ClipboardChange(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  friend bool operator==(const ClipboardChange&, const ClipboardChange&) = default;
};

// A clipboard. Used by one thread at a time (the session thread that opened it).
class ClipboardAccess {
 public:
  ClipboardAccess() = default;
  ClipboardAccess(const ClipboardAccess&) = delete;
  ClipboardAccess& operator=(const ClipboardAccess&) = delete;
  virtual ~ClipboardAccess() = default;

  // Names the clipboard ("memory" for the null backend's).
  virtual std::string_view name() const = 0;
  // Whether the clipboard changed since the last poll or set_text. A change is reported once.
  virtual std::expected<ClipboardChange, PalError> poll() = 0;
  // Replaces the clipboard's text; the text set is not reported back by the next poll.
  virtual std::expected<void, PalError> set_text(std::string_view text) = 0;
};

}  // namespace tavrik_pal::clipboard
