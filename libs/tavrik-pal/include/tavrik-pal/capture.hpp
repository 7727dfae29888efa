#pragma once
// Screen capture: the displays a capturer offers, how it is configured, what it yields, and the
// DisplayCapturer interface that every backend's capturer implements.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tavrik-base/alternatives.hpp"
#include "tavrik-pal/cursor.hpp"
#include "tavrik-pal/error.hpp"
#include "tavrik-pal/frame.hpp"
#include "tavrik-pal/rect.hpp"

namespace tavrik_pal::capture {

// Names a capture target; compared byte for byte, shown as the text itself ("null:display:0").
struct TargetId {
  std::string value;

  const std::string& text() const { return value; }
  friend bool operator==(const TargetId&, const TargetId&) = default;
  friend auto operator<=>(const TargetId&, const TargetId&) = default;
};

// One display a capturer offers.
struct CaptureTarget {
  TargetId id;
  std::string name;  // shown to people
  frame::Rect bounds;  // place and size on the desktop
  float scale = 1.0f;
  bool primary = false;

  friend bool operator==(const CaptureTarget&, const CaptureTarget&) = default;
};

struct CaptureCapabilities {
  bool damage_tracking = false;     // reports which parts of the picture changed
  bool zero_copy_gpu = false;       // can hand over pictures that stay in graphics memory
  bool cursor_as_metadata = false;  // reports the pointer apart from the picture
  bool window_capture = false;      // can capture single windows
  bool secure_desktop = false;      // can capture the secure desktop
  bool needs_consent = false;       // the person at the machine must agree first

  // The facts in order with the labels the diagnostics print.
  std::array<std::pair<std::string_view, bool>, 6> labelled() const {
    return {{{"damage tracking", damage_tracking},
             {"zero-copy GPU", zero_copy_gpu},
             {"cursor as metadata", cursor_as_metadata},
             {"window capture", window_capture},
             {"secure desktop", secure_desktop},
             {"needs consent", needs_consent}}};
  }

  friend bool operator==(const CaptureCapabilities&, const CaptureCapabilities&) = default;
};

// What the consumer asks of a capturer. Every caller in this system keeps the defaults apart from
// max_fps; only max_fps and cursor_updates change what happens, the rest is kept by the capturer.
struct CaptureConfig {
  std::optional<std::string> source_hint;
  std::optional<frame::Rect> region;
  std::uint32_t max_fps = 60;  // the most pictures per second the consumer wants; at least 1
  bool draw_cursor = true;
  bool track_damage = true;
  bool cursor_updates = true;  // report pointer-only changes as Cursor events
  bool prefer_gpu = false;

  friend bool operator==(const CaptureConfig&, const CaptureConfig&) = default;
};

// What one call of DisplayCapturer::next_frame yields.
struct CaptureEvent : tavrik_base::Alternatives<CaptureEvent> {
  struct Frame {
    frame::Frame frame;
    friend bool operator==(const Frame&, const Frame&) = default;
  };
  // Nothing changed.
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  // Only the pointer changed.
  struct Cursor {
    CursorState state;
    friend bool operator==(const Cursor&, const Cursor&) = default;
  };
  // The capturer's source changed; the two byte strings are the capturer's own and unread here.
  struct Changed {
    std::vector<std::uint8_t> before;
    std::vector<std::uint8_t> after;
    friend bool operator==(const Changed&, const Changed&) = default;
  };
  // Everything captured so far is stale.
  struct Invalidated {
    friend bool operator==(const Invalidated&, const Invalidated&) = default;
  };

  using Value = std::variant<Frame, Idle, Cursor, Changed, Invalidated>;
  static_assert(std::variant_size_v<Value> == 5);
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, CaptureEvent> && std::is_constructible_v<Value, Kind &&>)
  CaptureEvent(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  friend bool operator==(const CaptureEvent&, const CaptureEvent&) = default;
};

// A screen capturer. Used by one thread at a time and movable to another: the capture pipeline
// moves the capturer it is given onto its own thread.
//
// Calling order: select, configure, start, then next_frame repeatedly, with request_full_frame at
// any time while capturing; to recover, stop and then either configure and start again, or
// enumerate, select, configure and start again.
class DisplayCapturer {
 public:
  DisplayCapturer() = default;
  DisplayCapturer(const DisplayCapturer&) = delete;
  DisplayCapturer& operator=(const DisplayCapturer&) = delete;
  virtual ~DisplayCapturer() = default;

  // The name of the backend that made it.
  virtual std::string_view backend_name() const = 0;
  virtual CaptureCapabilities capabilities() const = 0;
  // The displays it can capture now.
  virtual std::expected<std::vector<CaptureTarget>, PalError> enumerate() = 0;
  // Chooses the display to capture; an unknown id gives TargetLost.
  virtual std::expected<void, PalError> select(const TargetId& id) = 0;
  // The selected display, if any.
  virtual const CaptureTarget* current_target() const = 0;
  virtual std::expected<void, PalError> configure(const CaptureConfig& config) = 0;
  // Begins capturing the selected display.
  virtual std::expected<void, PalError> start() = 0;
  // Waits at most `timeout` for the next event. Timeout, Preempted and Busy mean "ask again later";
  // TargetLost means the display is gone; ModeChanged, DesktopSwitched and DeviceLost mean the
  // capture session must be rebuilt; every other kind is final.
  virtual std::expected<CaptureEvent, PalError> next_frame(std::chrono::steady_clock::duration timeout) = 0;
  // Stops capturing; configure and start may follow, and select may be called again.
  virtual std::expected<void, PalError> stop() = 0;
  // Asks that the next Frame report its whole picture as damaged.
  virtual std::expected<void, PalError> request_full_frame() = 0;
  // A token for restoring the capture later; nothing in this system asks for one.
  virtual std::optional<std::string> restore_token() const { return std::nullopt; }
  // Takes back a picture this capturer gave out, its pixels as they were given, so that their
  // memory can carry a later picture instead of being allocated and filled anew. A capturer that
  // keeps no spare pictures just drops it.
  virtual void recycle(frame::Frame used) { (void)used; }
};

}  // namespace tavrik_pal::capture

template <>
struct fmt::formatter<tavrik_pal::capture::TargetId> : fmt::formatter<std::string_view> {
  auto format(const tavrik_pal::capture::TargetId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.value, ctx);
  }
};
