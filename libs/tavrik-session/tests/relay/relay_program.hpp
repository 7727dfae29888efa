#pragma once
// The real `tavrik-relay` program on a loopback address, the port of the test's choosing when it
// is to take the relay down and bring it back on the same port. Its log is read from a pipe.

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

#include "tavrik-base/fd.hpp"

extern char** environ;

namespace tavrik_session::testing {

class RelayProgram {
 public:
  // Listens on `bind` ("127.0.0.1:0" for any free port); `address()` is empty when it did not
  // come up.
  explicit RelayProgram(std::string bind = "127.0.0.1:0") {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    log_ = tavrik_base::Fd(out[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = TAVRIK_RELAY_PROGRAM;
    char* argv[] = {program.data(), const_cast<char*>("--bind"), bind.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The banner names the address, port included, once the socket is bound.
    constexpr std::string_view label = "listening on";
    if (auto line = pid_ > 0 ? saw(label, std::chrono::seconds(10)) : std::nullopt) {
      address_ = line->substr(line->find_first_not_of(' ', line->find(label) + label.size()));
    }
  }
  RelayProgram(const RelayProgram&) = delete;
  RelayProgram& operator=(const RelayProgram&) = delete;
  ~RelayProgram() { crash(); }

  const std::string& address() const { return address_; }

  // Ends it at once, the way a crash or a pulled cable would, closing every connection it held.
  void crash() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Reads its log up to the first line that contains `text` and gives that line; nothing when
  // none came within `wait`.
  std::optional<std::string> saw(std::string_view text, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line.find(text) != std::string::npos) return line;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{log_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char chunk[1024];
      const ssize_t n = ::read(log_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  tavrik_base::Fd log_;
  std::string pending_;
  std::string address_;
};

}  // namespace tavrik_session::testing
