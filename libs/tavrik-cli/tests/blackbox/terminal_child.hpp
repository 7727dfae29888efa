#pragma once
// A program run in a terminal of its own, as in a terminal window: its standard input, output and
// error are a pseudo-terminal that it has as its controlling terminal, and whose other side the
// test holds. Closing that side is closing the window: the program gets SIGHUP, and every write
// to the terminal fails from then on.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "spawn.hpp"

namespace tavrik::testing {

class TerminalChild {
 public:
  // `how.args` and `how.env` as `Child` takes them; no other field is used.
  TerminalChild(const std::string& program, const Launch& how);
  // Kills the program if it still runs, and reaps it.
  ~TerminalChild();
  TerminalChild(const TerminalChild&) = delete;
  TerminalChild& operator=(const TerminalChild&) = delete;

  // Waits until what the program printed holds `text`; false when the time runs out or the
  // window is closed. The terminal's carriage returns are left out of what is kept.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout);
  // Takes what the program prints for `span`, however much comes.
  void collect_for(std::chrono::milliseconds span);
  // Closes the window.
  void close_window();
  // Waits for the program to end, killing it after `timeout`; what it printed is what was read
  // before (`out()`), as nothing is read meanwhile: close the window first, or expect little.
  Result wait(std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }

 private:
  // Reads what the program printed, waiting at most until `deadline`; false once there is nothing
  // more to wait for (the time is up, or the terminal is closed on either side).
  bool take(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int window_ = -1;  // the test's side of the terminal
  bool reaped_ = false;
  std::string out_;
};

}  // namespace tavrik::testing
