#pragma once
// Runs the built tavrik-relay with piped standard output and error, and reads them line by line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace relay_test {

// Splits what arrives on a pipe into lines.
class LineReader {
 public:
  explicit LineReader(int fd = -1) : fd_(fd) {}
  // The next whole line without its end; nullopt at end of stream or time-out.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || closed_) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        closed_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
  // Everything until end of stream.
  std::string rest(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::string all;
    while (auto line = next(timeout)) all += *line + "\n";
    all += buffer_;
    buffer_.clear();
    return all;
  }

 private:
  int fd_;
  bool closed_ = false;
  std::string buffer_;
};

class RelayProcess {
 public:
  // `open_files`: a hard (and soft) open-file limit for the child, when given. `closed`: standard
  // descriptors the child starts without, as a shell's `>&-` leaves them.
  explicit RelayProcess(std::vector<std::string> args, std::optional<rlim_t> open_files = std::nullopt,
                        std::vector<int> closed = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    std::string program = TAVRIK_RELAY_BIN;
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      if (open_files) {
        rlimit limit{*open_files, *open_files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      for (int fd : closed) ::close(fd);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    out_ = LineReader(out_fd_);
    err_ = LineReader(err_fd_);
  }
  ~RelayProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  pid_t pid() const { return pid_; }
  LineReader& out() { return out_; }
  LineReader& err() { return err_; }

  // The exit status, waiting at most `timeout`; nullopt if still running.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    if (exited_) return status_;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(timeout.count()));
      ::close(pidfd);
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  // Ends the relay (it has no shutdown of its own) and gives what it had still to say.
  void stop() {
    ::kill(pid_, SIGKILL);
    wait();
  }

  // What the relay's descriptor `fd` is open on, as /proc names it ("/dev/null", "pipe:[...]",
  // "socket:[...]"); empty when it is closed.
  std::string descriptor(int fd) const {
    char target[256];
    const std::string link = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
  }

  // The port of the relay's listening socket, found through /proc, for a relay whose banner
  // cannot be read; nothing when it does not listen within `timeout`.
  std::optional<std::uint16_t> listening_port(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::set<std::string> sockets;
      for (int fd = 0; fd < 64; ++fd) {
        const std::string target = descriptor(fd);
        if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
      }
      // Lines of /proc/PID/net/tcp: "sl local rem st ... inode"; a listening socket's state is 0A.
      std::ifstream table("/proc/" + std::to_string(pid_) + "/net/tcp");
      std::string row;
      std::getline(table, row);
      while (std::getline(table, row)) {
        std::istringstream fields(row);
        std::string sl, local, remote, state, skip, inode;
        fields >> sl >> local >> remote >> state;
        for (int i = 0; i < 5; ++i) fields >> skip;
        fields >> inode;
        if (state == "0A" && sockets.contains(inode)) {
          return static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
        }
      }
      if (std::chrono::steady_clock::now() >= until || wait(std::chrono::milliseconds(10))) return std::nullopt;
    }
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  int out_fd_ = -1, err_fd_ = -1;
  LineReader out_, err_;
};

}  // namespace relay_test
