#pragma once
// Ending a session in order when the user interrupts it.
//
// `tavrik host` and `tavrik connect` hold a session that is worth ending properly: the peer told,
// a recording finished so that it can be played, the history line written, the report printed.
// Once `end_in_order_on_signals` has run, the first SIGINT, SIGTERM or SIGHUP does not end the
// process; it is remembered, and the command's loop sees it (`stop_signal`) and ends the way it
// ends when its time is up. The dispatcher then exits with 128 + the signal's number (130 for
// Ctrl+C). A second one ends the process at once, with the terminal put back, for a user who does
// not want to wait. Once a stop is asked, a failed write to standard output no longer ends the
// process: a closed terminal window sends SIGHUP and fails every write after it, and the stop
// still has its recording to finish and its history line to write.

#include <string>

namespace tavrik::console {

// From now on the first of SIGINT, SIGTERM and SIGHUP asks the command to end in order; a second
// ends the process at once. Calling it again changes nothing.
void end_in_order_on_signals();

// The signal that asked the command to end, or 0 while none has.
int stop_signal();

inline bool stop_asked() { return stop_signal() != 0; }

// The exit status for a command ended by `signal`: 128 + its number.
constexpr int status_for_signal(int signal) { return 128 + signal; }

// The signal's usual name ("SIGINT", "SIGTERM", "SIGHUP"), for the line that says why a command
// is ending; "signal {n}" for any other.
std::string signal_name(int signal);

namespace testing {
// Forgets a remembered signal and puts back the default actions, so that one test's Ctrl+C is
// not seen by the next.
void forget_stop_signal();
}  // namespace testing

}  // namespace tavrik::console
