#pragma once
// Input injection: what an injector can do, what it holds down, and the InputInjector interface
// that every backend's injector implements.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrik-pal/error.hpp"
#include "tavrik-pal/input.hpp"
#include "tavrik-pal/rect.hpp"

namespace tavrik_pal::input {

struct InputCapabilities {
  bool keyboard = false;
  bool absolute_pointer = false;
  bool relative_pointer = false;
  bool touch = false;
  bool text_entry = false;        // can type text directly
  bool elevated_targets = false;  // can drive elevated windows and the secure desktop

  // The facts in order with the labels the diagnostics print.
  std::array<std::pair<std::string_view, bool>, 6> labelled() const {
    return {{{"keyboard", keyboard},
             {"absolute pointer", absolute_pointer},
             {"relative pointer", relative_pointer},
             {"touch", touch},
             {"direct text entry", text_entry},
             {"elevated targets", elevated_targets}}};
  }

  friend bool operator==(const InputCapabilities&, const InputCapabilities&) = default;
};

// A one-byte injector setting, stored and returned as given; any byte value may be held.
enum class KeyboardMode : std::uint8_t {
  Physical = 0,
  Translated = 1,
};

// A held key, identified by the first of the stroke's USB usage, keysym and character that is
// present. Keys of different kinds never compare equal, whatever their numbers.
struct KeyId {
  enum class Kind : std::uint8_t { Usb, Keysym, Char };
  Kind kind = Kind::Usb;
  std::uint32_t value = 0;

  // Nothing for a stroke that names no key.
  static std::optional<KeyId> of(const KeyStroke& stroke) {
    if (stroke.usb) return KeyId{Kind::Usb, *stroke.usb};
    if (stroke.keysym) return KeyId{Kind::Keysym, *stroke.keysym};
    if (stroke.text) return KeyId{Kind::Char, static_cast<std::uint32_t>(*stroke.text)};
    return std::nullopt;
  }

  // A stroke carrying only this key's identifying field.
  KeyStroke stroke(KeyState state) const {
    KeyStroke s;
    switch (kind) {
      case Kind::Usb: s.usb = static_cast<std::uint16_t>(value); break;
      case Kind::Keysym: s.keysym = value; break;
      case Kind::Char: s.text = static_cast<char32_t>(value); break;
    }
    s.state = state;
    return s;
  }

  friend bool operator==(const KeyId&, const KeyId&) = default;
};

// What an injector holds down, each list in the order the items were pressed.
struct HeldInput {
  std::vector<KeyId> keys;
  std::vector<PointerButton> buttons;
  std::vector<std::uint32_t> touches;  // contact identifiers

  bool empty() const { return keys.empty() && buttons.empty() && touches.empty(); }
  friend bool operator==(const HeldInput&, const HeldInput&) = default;
};

// The refusal every injector gives a key stroke that names no key.
inline std::expected<void, PalError> check_stroke(const KeyStroke& stroke) {
  if (!stroke.names_key()) {
    return std::unexpected(PalError::InvalidArgument{"stroke", "carries no usb, keysym or text"});
  }
  return {};
}

// An input injector. Used by one thread at a time (the session thread that opened it).
class InputInjector {
 public:
  InputInjector() = default;
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;
  virtual ~InputInjector() = default;

  // The name of the backend that made it.
  virtual std::string_view backend_name() const = 0;
  virtual InputCapabilities capabilities() const = 0;
  virtual void set_keyboard_mode(KeyboardMode mode) = 0;
  virtual KeyboardMode keyboard_mode() const = 0;
  // The pointer space.
  virtual std::expected<frame::Rect, PalError> pointer_bounds() const = 0;
  // Performs one event.
  virtual std::expected<void, PalError> inject(const InputEvent& event) = 0;
  // Performs the events in order and stops at the first error, which it returns; the events
  // before it stay performed. An empty list succeeds without any call.
  virtual std::expected<void, PalError> inject_batch(std::span<const InputEvent> events) {
    for (const InputEvent& event : events) {
      if (auto done = inject(event); !done) return done;
    }
    return {};
  }
  // Lets go of every key, button and touch contact still held.
  virtual std::expected<void, PalError> release_all() = 0;
  virtual const HeldInput& pressed() const = 0;
};

}  // namespace tavrik_pal::input
