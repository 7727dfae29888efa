#include "terminal_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tavrik::testing {
namespace {

using Clock = std::chrono::steady_clock;

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

TerminalChild::TerminalChild(const std::string& program, const Launch& how) {
  // Everything the child needs is made before the fork: after it, only calls that are safe in a
  // copy of a process with threads.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (const auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : how.env) env[key] = value;
  std::vector<std::string> env_text;
  for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), how.args.begin(), how.args.end());
  std::vector<char*> envp, argv;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  // A session of its own, led by the program, with the terminal as its controlling terminal: the
  // program itself gets the SIGHUP when the window closes, as a shell in a terminal window would.
  pid_ = ::forkpty(&window_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
  if (pid_ == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::fcntl(window_, F_SETFD, FD_CLOEXEC);
}

TerminalChild::~TerminalChild() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_window();
}

bool TerminalChild::take(Clock::time_point deadline) {
  if (window_ < 0 || Clock::now() >= deadline) return false;
  pollfd fd{window_, POLLIN, 0};
  const int ready = ::poll(&fd, 1, millis_until(deadline));
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char buffer[4096];
  const ssize_t n = ::read(window_, buffer, sizeof buffer);
  // EIO: the program and everything it started have let go of the terminal.
  if (n <= 0) return n < 0 && errno == EINTR;
  for (const char c : std::string_view(buffer, static_cast<std::size_t>(n))) {
    if (c != '\r') out_.push_back(c);
  }
  return true;
}

bool TerminalChild::wait_for(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    if (!take(deadline)) return false;
  }
  return true;
}

void TerminalChild::collect_for(std::chrono::milliseconds span) {
  const auto deadline = Clock::now() + span;
  while (take(deadline)) {
  }
}

void TerminalChild::close_window() {
  if (window_ >= 0) ::close(window_);
  window_ = -1;
}

Result TerminalChild::wait(std::chrono::milliseconds timeout) {
  Result ran;
  // Through syscall(2): this C library's header declares the wrapper without C linkage.
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (process >= 0) {
    pollfd fd{process, POLLIN, 0};
    const auto deadline = Clock::now() + timeout;
    while (::poll(&fd, 1, millis_until(deadline)) < 0 && errno == EINTR) {
    }
    ::close(process);
  }
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) {
    ran.timed_out = true;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  reaped_ = true;
  if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ran.signal = WTERMSIG(status);
  ran.out = out_;
  return ran;
}

}  // namespace tavrik::testing
