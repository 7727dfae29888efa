#include "stop_signals.hpp"

#include <atomic>
#include <csignal>
#include <iterator>
#include <string>

#include "terminal.hpp"

namespace tavrik::console {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the handler: a lock-free atomic is safe to touch there.
std::atomic<int> asked{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_stop(int signal) {
  int none = 0;
  if (asked.compare_exchange_strong(none, signal)) return;
  // The second: end now, as the default action would, with the terminal put back first. The
  // signal is blocked while its handler runs, so the raise takes effect as the handler returns.
  restore_terminal_now();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

void end_in_order_on_signals() {
  for (const int signal : kStopSignals) {
    // A signal the process was started ignoring (nohup, a background job) stays ignored.
    struct sigaction before{};
    if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    struct sigaction action{};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    // Slow calls are restarted: the loops look at the flag between their waits, which are short.
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
}

int stop_signal() { return asked.load(); }

std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
  }
}

namespace testing {
void forget_stop_signal() {
  for (const int signal : kStopSignals) ::signal(signal, SIG_DFL);
  asked.store(0);
}
}  // namespace testing

}  // namespace tavrik::console
