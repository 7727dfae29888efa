#include "terminal.hpp"

#include <atomic>
#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace tavrik::console {
namespace {

// One hidden prompt at a time in a process. These are plain globals (trivially destructible)
// because the signal handler reads them.
struct termios saved_mode;
std::atomic<int> hidden_fd{-1};

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previous_actions[std::size(kSignals)];

void on_signal(int signal) {
  restore_terminal_now();
  // Hand the signal on as if we had never been here: to the handler that was installed before,
  // or the default action (which ends the process for all four).
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (kSignals[i] != signal) continue;
    const struct sigaction& before = previous_actions[i];
    if (before.sa_handler == SIG_IGN) return;
    if (before.sa_handler != SIG_DFL && !(before.sa_flags & SA_SIGINFO)) {
      before.sa_handler(signal);
      return;
    }
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

void restore_terminal_now() {
  int fd = hidden_fd.exchange(-1);
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &saved_mode);
}

HiddenInput::HiddenInput(int fd) {
  if (hidden_fd.load() >= 0) return;  // an outer prompt already hides input
  struct termios mode;
  if (::tcgetattr(fd, &mode) != 0) return;
  struct termios quiet = mode;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
  quiet.c_lflag |= ECHONL;
  saved_mode = mode;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(kSignals[i], &action, &previous_actions[i]);
  }
  hidden_fd.store(fd);
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    hidden_fd.store(-1);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_actions[i], nullptr);
    return;
  }
  active_ = true;
}

HiddenInput::~HiddenInput() {
  if (!active_) return;
  restore_terminal_now();
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_actions[i], nullptr);
}

}  // namespace tavrik::console
