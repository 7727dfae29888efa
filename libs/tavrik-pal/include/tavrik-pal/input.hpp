#pragma once
// The input vocabulary shared by injectors, the session protocol and both sides of a session.
// Enumerations keep their declared values; the wire form is the protocol's business (note that a
// pressed button travels as 1 there while KeyState::Down is 0, so never cast one to the other).

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tavrik-base/alternatives.hpp"

namespace tavrik_pal::input {

enum class KeyState : std::uint8_t {
  Down = 0,
  Up = 1,
};

struct Modifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool meta = false;
  bool alt_gr = false;
  bool caps_lock = false;
  bool num_lock = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// One key going down or up. At least one of usb, keysym and text must be present; an injector
// refuses a stroke that names no key.
struct KeyStroke {
  std::optional<std::uint16_t> usb;     // USB HID usage, such as 0x2B Tab or 0x28 Enter
  std::optional<std::uint32_t> keysym;
  std::optional<char32_t> text;         // the Unicode scalar value the key produces
  KeyState state = KeyState::Down;
  Modifiers modifiers;
  bool repeat = false;  // an automatic repeat

  bool names_key() const { return usb || keysym || text; }
  friend bool operator==(const KeyStroke&, const KeyStroke&) = default;
};

enum class PointerButton : std::uint8_t {
  Left = 0,
  Middle = 1,
  Right = 2,
  X1 = 3,
  X2 = 4,
};

struct PointerPosition : tavrik_base::Alternatives<PointerPosition> {
  // Fractions 0 to 1 across the pointer space.
  struct Normalized {
    float x = 0;
    float y = 0;
    friend bool operator==(const Normalized&, const Normalized&) = default;
  };
  // Pixels of the pointer space.
  struct Absolute {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Absolute&, const Absolute&) = default;
  };
  // Pixels from the current position.
  struct Relative {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    friend bool operator==(const Relative&, const Relative&) = default;
  };

  using Value = std::variant<Normalized, Absolute, Relative>;
  static_assert(std::variant_size_v<Value> == 3);
  Value value;

  PointerPosition() : value(Normalized{}) {}
  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, PointerPosition> && std::is_constructible_v<Value, Kind &&>)
  PointerPosition(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  friend bool operator==(const PointerPosition&, const PointerPosition&) = default;
};

struct TouchPoint {
  std::uint32_t id = 0;  // contact identifier
  PointerPosition position;
  float pressure = 0;
  friend bool operator==(const TouchPoint&, const TouchPoint&) = default;
};

enum class TouchPhase : std::uint8_t {
  Begin = 0,
  Update = 1,
  End = 2,
  Cancel = 3,
};

struct InputEvent : tavrik_base::Alternatives<InputEvent> {
  struct Key {
    KeyStroke stroke;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct PointerMove {
    PointerPosition position;
    friend bool operator==(const PointerMove&, const PointerMove&) = default;
  };
  struct PointerButton {
    input::PointerButton button = input::PointerButton::Left;
    KeyState state = KeyState::Down;
    std::optional<PointerPosition> position;
    friend bool operator==(const PointerButton&, const PointerButton&) = default;
  };
  struct Scroll {
    float dx = 0;
    float dy = 0;
    bool precise = false;
    friend bool operator==(const Scroll&, const Scroll&) = default;
  };
  struct Touch {
    TouchPoint point;
    TouchPhase phase = TouchPhase::Begin;
    friend bool operator==(const Touch&, const Touch&) = default;
  };
  // A text to type as it stands.
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };

  // In declared order: index() is the event's kind on the Input channel.
  using Value = std::variant<Key, PointerMove, PointerButton, Scroll, Touch, Text>;
  static_assert(std::variant_size_v<Value> == 6);
  Value value;

  InputEvent() : value(Key{}) {}
  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, InputEvent> && std::is_constructible_v<Value, Kind &&>)
  InputEvent(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// What the Input channel carries.
struct InputMessage : tavrik_base::Alternatives<InputMessage> {
  struct Event {
    InputEvent event;
    friend bool operator==(const Event&, const Event&) = default;
  };
  // Let go of everything held.
  struct ReleaseAll {
    friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
  };

  using Value = std::variant<Event, ReleaseAll>;
  static_assert(std::variant_size_v<Value> == 2);
  Value value;

  InputMessage() : value(ReleaseAll{}) {}
  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, InputMessage> && std::is_constructible_v<Value, Kind &&>)
  InputMessage(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  friend bool operator==(const InputMessage&, const InputMessage&) = default;
};

}  // namespace tavrik_pal::input
