#pragma once
// The real `tavrik-relay` program, started on 127.0.0.1 port 0 for a test, its standard output
// read line by line from a pipe. Stopped (SIGTERM) and reaped when the object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

extern char** environ;

namespace tavrik_net::relay::testing {

class RelayProcess {
 public:
  explicit RelayProcess(const std::string& program) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string bind = "127.0.0.1:0";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--bind"), bind.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    // The banner names the real port: "  listening on           127.0.0.1:{port}".
    while (auto line = next_line(std::chrono::seconds(10))) {
      constexpr std::string_view label = "listening on";
      if (auto at = line->find(label); at != std::string::npos) {
        address_ = line->substr(line->find_first_not_of(' ', at + label.size()));
        break;
      }
    }
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  ~RelayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // "127.0.0.1:{port}", or empty when the program did not start listening.
  const std::string& address() const { return address_; }

  // The next line of its standard output, or nothing when none came within `wait`.
  std::optional<std::string> next_line(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd pfd{out_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char buffer[512];
      ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until one contains `text`; whether one did within `wait`.
  bool wait_for_line(std::string_view text, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (auto line = next_line(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  std::string address_;
};

}  // namespace tavrik_net::relay::testing
