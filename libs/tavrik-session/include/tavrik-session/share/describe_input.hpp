#pragma once
// The console line that traces one injected input message ("input: key 'a' down", "input:
// pointer at 50.0%, 25.0%"), and the pointer-position part of it.
//
// `describe_input(message)` is the line; `describe_input::place(position)` the position text.
// The function and the struct share a name on purpose (as `stat` does): a call finds the
// function, and a name qualified with `describe_input::` finds the struct.

#include <string>

#include "tavrik-pal/input.hpp"

namespace tavrik_session::share {

struct describe_input {
  // " at 50.0%, 25.0%", " at pixel 100, 200" or " by 5, -3", with its leading space.
  static std::string place(const tavrik_pal::input::PointerPosition& position);
};

// The trace line of one message, without a newline.
std::string describe_input(const tavrik_pal::input::InputMessage& message);

}  // namespace tavrik_session::share
