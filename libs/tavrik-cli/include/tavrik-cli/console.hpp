#pragma once
// How every `tavrik` command talks to its terminal.
//
// Standard output is written a whole line at a time with write(2): a console shows each line as
// soon as it is made, and a reader that went away (`tavrik list | head -1`) is noticed on the very
// write that fails. Any failed write to standard output ends the process at once, silently, with
// status 0, except while a signal's stop is under way (`end_in_order_on_signals`): that stop goes
// on without its lines. Failures of a command are reported once, as "error: {text}", with status 1.
//
// The process never returns through the C++ runtime's exit path: detached threads (dialling,
// the standard-input reader, …) may still run, and static destructors must not run under them.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace tavrik::console {

// Ignores SIGPIPE, so that writing to a closed pipe fails with EPIPE instead of killing the
// process. Child processes must have it reset to the default (an ignored signal survives execve).
// Also keeps large blocks in the heap for reuse (tavrik_base::keep_large_blocks_for_reuse).
void prepare_process();

// Writes `text` and a line feed to standard output in one write; ends the process on failure
// (once a signal asked for a stop, a failure is passed over).
void line(std::string_view text = {});

// Writes `text` as it stands (no line feed added); fails as `line` does.
void text(std::string_view text);

template <class... Args>
void linef(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// Writes `text` and a line feed to standard error. A failure there has nowhere to be reported
// and is ignored.
void error_line(std::string_view text);

// Ends the process now with `status`: puts the terminal back if a hidden prompt is open, then
// leaves without running static destructors or atexit handlers.
[[noreturn]] void exit_now(int status);

// "error: {text}" on standard error, then status 1.
[[noreturn]] void fail(std::string_view text);

}  // namespace tavrik::console
