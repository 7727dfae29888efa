/*
 * Turns an input message into a one-line text beginning with "input:". Events go through
 * std::visit to the EventLine overload for their kind, and any other message gets the release
 * line. Keys show their character as an escaped literal, pointer places come from
 * describe_input::place, and touches are spelled out field by field in a structural form whose
 * floats always show a point.
 */
#include "tavrik-session/share/describe_input.hpp"

#include <fmt/format.h>

#include "tavrik-base/text.hpp"
#include "tavrik-base/utf8.hpp"

namespace tavrik_session::share {
namespace {

namespace input = tavrik_pal::input;
using input::InputEvent;
using input::PointerPosition;

std::string_view state_word(input::KeyState state) { return state == input::KeyState::Down ? "down" : "up"; }

// X1 and X2 are named back and forward.
std::string_view button_word(input::PointerButton button) {
  switch (button) {
    case input::PointerButton::Left: return "left";
    case input::PointerButton::Middle: return "middle";
    case input::PointerButton::Right: return "right";
    case input::PointerButton::X1: return "back";
    case input::PointerButton::X2: return "forward";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

// A character as a program literal shows it: 'a', '\n', '\'', '\u{1b}'.
std::string char_literal(char32_t c) {
  std::string out = "'";
  switch (c) {
    case U'\0': out += "\\0"; break;
    case U'\t': out += "\\t"; break;
    case U'\n': out += "\\n"; break;
    case U'\r': out += "\\r"; break;
    case U'\'': out += "\\'"; break;
    case U'\\': out += "\\\\"; break;
    default:
      if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      } else {
        tavrik_base::append_utf8(out, c);
      }
  }
  out += '\'';
  return out;
}

std::string key_description(const input::KeyStroke& stroke) {
  // A character wins over the key's usage number; a usage of 4 reads "usage 0x0004".
  if (stroke.text) return char_literal(*stroke.text);
  if (stroke.usb) return fmt::format("usage 0x{:04x}", *stroke.usb);
  return "unknown";
}

// A float in its structural form: shortest digits, always with a decimal point ("1.0", "0.25").
std::string structural_float(float value) {
  std::string text = tavrik_base::format_float(value);
  // Text with no point and none of the letters of nan or inf gets ".0" appended: "1" becomes
  // "1.0", while "0.25" and "inf" stay as they are.
  if (text.find_first_of(".naif") == std::string::npos) text += ".0";
  return text;
}

std::string structural(const PointerPosition& position) {
  if (const auto* n = position.as<PointerPosition::Normalized>()) {
    return fmt::format("Normalized {{ x: {}, y: {} }}", structural_float(n->x), structural_float(n->y));
  }
  if (const auto* a = position.as<PointerPosition::Absolute>()) {
    return fmt::format("Absolute {{ x: {}, y: {} }}", a->x, a->y);
  }
  // A position that is neither normalized nor absolute is taken to be relative.
  const auto& r = *position.as<PointerPosition::Relative>();
  return fmt::format("Relative {{ dx: {}, dy: {} }}", r.dx, r.dy);
}

std::string_view phase_name(input::TouchPhase phase) {
  switch (phase) {
    case input::TouchPhase::Begin: return "Begin";
    case input::TouchPhase::Update: return "Update";
    case input::TouchPhase::End: return "End";
    case input::TouchPhase::Cancel: return "Cancel";
  }
  return "Unknown";
}

struct EventLine {
  std::string operator()(const InputEvent::Key& e) const {
    return fmt::format("input: key {} {}", key_description(e.stroke), state_word(e.stroke.state));
  }
  std::string operator()(const InputEvent::PointerMove& e) const {
    // place begins with its own space.
    return "input: pointer" + describe_input::place(e.position);
  }
  std::string operator()(const InputEvent::PointerButton& e) const {
    return fmt::format("input: {} button {}{}", button_word(e.button), state_word(e.state),
                       e.position ? describe_input::place(*e.position) : std::string());
  }
  std::string operator()(const InputEvent::Scroll& e) const {
    return fmt::format("input: scroll {}, {}", tavrik_base::format_float(e.dx), tavrik_base::format_float(e.dy));
  }
  std::string operator()(const InputEvent::Touch& e) const {
    return fmt::format("input: Touch {{ point: TouchPoint {{ id: {}, position: {}, pressure: {} }}, phase: {} }}",
                       e.point.id, structural(e.point.position), structural_float(e.point.pressure),
                       phase_name(e.phase));
  }
  std::string operator()(const InputEvent::Text& e) const {
    // Characters, not bytes; text from the wire is valid UTF-8 by now.
    return fmt::format("input: typed {} characters", tavrik_base::utf8_length(e.text));
  }
};

}  // namespace

std::string describe_input::place(const PointerPosition& position) {
  // A normalized position of 0.25, 0.5 reads " at 25.0%, 50.0%".
  if (const auto* n = position.as<PointerPosition::Normalized>()) {
    // The product is taken in single precision, as the coordinates travel.
    return fmt::format(" at {:.1f}%, {:.1f}%", n->x * 100.0f, n->y * 100.0f);
  }
  if (const auto* a = position.as<PointerPosition::Absolute>()) return fmt::format(" at pixel {}, {}", a->x, a->y);
  const auto& r = *position.as<PointerPosition::Relative>();
  return fmt::format(" by {}, {}", r.dx, r.dy);
}

std::string describe_input(const tavrik_pal::input::InputMessage& message) {
  // Every message that is not an event is the release of all held input.
  if (const auto* event = message.as<tavrik_pal::input::InputMessage::Event>()) {
    return std::visit(EventLine{}, event->event.value);
  }
  return "input: everything held was released";
}

}  // namespace tavrik_session::share
