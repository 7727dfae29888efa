// The trace line of each kind of input message, as the console shows it with --trace-input.

#include <gtest/gtest.h>

#include "tavrik-session/share/describe_input.hpp"

namespace {

namespace input = tavrik_pal::input;
using input::InputEvent;
using input::InputMessage;
using input::KeyState;
using input::PointerPosition;
using tavrik_session::share::describe_input;

// Builds a key message from any mix of text, USB usage and keysym; in the table below, text wins,
// then the usage (0x04 with keysym 0x61 reads "usage 0x0004"), and a keysym alone reads "unknown".
InputMessage key(std::optional<char32_t> text, std::optional<std::uint16_t> usb, std::optional<std::uint32_t> keysym,
                 KeyState state) {
  input::KeyStroke stroke;
  stroke.text = text;
  stroke.usb = usb;
  stroke.keysym = keysym;
  stroke.state = state;
  return InputMessage::Event{InputEvent::Key{stroke}};
}
// Wraps one event as a message, so event rows sit in the same table as ReleaseAll.
InputMessage event(InputEvent e) { return InputMessage::Event{std::move(e)}; }
// Without a position the line ends at the state; with one, the text of describe_input::place
// follows, as in the middle-button row.
InputMessage button(input::PointerButton b, KeyState state, std::optional<PointerPosition> at = std::nullopt) {
  return event(InputEvent::PointerButton{b, state, at});
}

TEST(DescribeInput, EveryKindOfMessageHasItsLine) {
  const PointerPosition half_quarter = PointerPosition::Normalized{0.5f, 0.25f};
  struct Case {
    InputMessage message;
    std::string line;
  };
  const Case cases[] = {
      {InputMessage::ReleaseAll{}, "input: everything held was released"},
      {key(U'a', 0x04, std::nullopt, KeyState::Down), "input: key 'a' down"},
      {key(U'\n', std::nullopt, std::nullopt, KeyState::Up), "input: key '\\n' up"},
      {key(U'\'', std::nullopt, std::nullopt, KeyState::Down), "input: key '\\'' down"},
      {key(U'\x1b', std::nullopt, std::nullopt, KeyState::Down), "input: key '\\u{1b}' down"},
      {key(U'é', std::nullopt, std::nullopt, KeyState::Down), "input: key 'é' down"},
      {key(std::nullopt, 0x04, 0x61, KeyState::Up), "input: key usage 0x0004 up"},
      {key(std::nullopt, std::nullopt, 0xff0d, KeyState::Down), "input: key unknown down"},
      {event(InputEvent::PointerMove{half_quarter}), "input: pointer at 50.0%, 25.0%"},
      {event(InputEvent::PointerMove{PointerPosition::Absolute{100, 200}}), "input: pointer at pixel 100, 200"},
      {event(InputEvent::PointerMove{PointerPosition::Relative{5, -3}}), "input: pointer by 5, -3"},
      {button(input::PointerButton::Left, KeyState::Down), "input: left button down"},
      {button(input::PointerButton::Middle, KeyState::Up, half_quarter), "input: middle button up at 50.0%, 25.0%"},
      {button(input::PointerButton::Right, KeyState::Down), "input: right button down"},
      {button(input::PointerButton::X1, KeyState::Down, PointerPosition::Absolute{-1, 7}),
       "input: back button down at pixel -1, 7"},
      {button(input::PointerButton::X2, KeyState::Up), "input: forward button up"},
      {event(InputEvent::Scroll{1.0f, -0.5f, true}), "input: scroll 1, -0.5"},
      {event(InputEvent::Scroll{0.1f, 120.0f, false}), "input: scroll 0.1, 120"},
      {event(InputEvent::Touch{{3, half_quarter, 1.0f}, input::TouchPhase::Begin}),
       "input: Touch { point: TouchPoint { id: 3, position: Normalized { x: 0.5, y: 0.25 }, pressure: 1.0 }, "
       "phase: Begin }"},
      {event(InputEvent::Touch{{9, PointerPosition::Relative{-2, 4}, 0.75f}, input::TouchPhase::Cancel}),
       "input: Touch { point: TouchPoint { id: 9, position: Relative { dx: -2, dy: 4 }, pressure: 0.75 }, "
       "phase: Cancel }"},
      {event(InputEvent::Text{"añ€"}), "input: typed 3 characters"},  // six bytes
      {event(InputEvent::Text{""}), "input: typed 0 characters"},
  };
  // Each message is compared with its whole line, prefix included.
  for (const auto& c : cases) EXPECT_EQ(describe_input(c.message), c.line);
}

TEST(DescribeInput, APlaceHasOneDecimalOfThePercentage) {
  struct Case {
    PointerPosition position;
    std::string text;
  };
  const Case cases[] = {
      {PointerPosition::Normalized{0.0f, 1.0f}, " at 0.0%, 100.0%"},
      {PointerPosition::Normalized{0.3333f, 0.6667f}, " at 33.3%, 66.7%"},
      {PointerPosition::Absolute{0, -40}, " at pixel 0, -40"},
      {PointerPosition::Relative{-2147483647 - 1, 0}, " by -2147483648, 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_input::place(c.position), c.text);
}

}  // namespace
