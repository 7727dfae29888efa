#pragma once
// Hiding what is typed at a password prompt.
//
// While a `HiddenInput` lives, the terminal on its descriptor does not echo typed characters
// (the line feed that ends the answer still shows, so the next output starts on a new line).
// The terminal is put back when the guard goes, when the process ends through
// console::exit_now, and when SIGINT, SIGTERM, SIGHUP or SIGQUIT arrive meanwhile: a typed
// password must never stay on the screen or in the scrollback, and a Ctrl+C must not leave a
// terminal that no longer echoes.

namespace tavrik::console {

// Whether the descriptor is a terminal.
bool is_terminal(int fd);

class HiddenInput {
 public:
  // Does nothing when `fd` is not a terminal (piped input is read as it comes).
  explicit HiddenInput(int fd);
  ~HiddenInput();
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

  // Whether echo was switched off (false for a pipe or a file).
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// Puts back a terminal that a HiddenInput switched, if one is open. Async-signal-safe.
void restore_terminal_now();

}  // namespace tavrik::console
