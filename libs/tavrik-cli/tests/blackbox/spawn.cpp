/*
 * Starts a program with its standard input, output and error on pipes, feeds it queued input
 * without blocking, and collects both outputs into a Result. A Child owns the process id and the
 * parent's pipe ends. pump is the single step that polls, reads output and writes queued input,
 * and wait_for, collect_for and wait loop over it until a deadline. run writes all input, closes
 * stdin and waits for the exit. descriptors_of and threads_of count a live process's /proc
 * entries.
 */
#include "spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tavrik::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Marks the descriptor -1 after closing, so closing it again does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void make_pipe(int& read_end, int& write_end) {
  int fds[2];
  // O_CLOEXEC keeps these ends out of the child and out of later children. The dup2 copies on 0, 1
  // and 2 are still inherited, because dup2 clears the flag on the new descriptor.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  read_end = fds[0];
  write_end = fds[1];
}

// Starts from the test's own environment, with entries lacking '=' dropped, and lets `changes` set
// or override names. It cannot remove a variable. std::map leaves the result sorted by name.
std::vector<std::string> environment(const std::map<std::string, std::string>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : changes) env[key] = value;
  std::vector<std::string> text;
  for (const auto& [key, value] : env) text.push_back(key + "=" + value);
  return text;
}

// The pointers point into `texts`, which must outlive them and must not be resized. The closing
// null is what posix_spawn expects at the end of argv and envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::Child(const std::string& program, const Launch& how) {
  int in_read = -1, out_write = -1, err_write = -1;
  // The parent keeps in_ as its write end and out_ and err_ as its read ends.
  make_pipe(in_read, in_);
  make_pipe(out_, out_write);
  make_pipe(err_, err_write);
  // The test itself must survive a child that stops reading.
  ::signal(SIGPIPE, SIG_IGN);
  // Writes to a full pipe must not block the test while the child waits for it to read.
  ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  // With the only read end closed before the spawn, the child's first write to standard output
  // fails with EPIPE.
  if (how.closed_stdout) close_fd(out_);

  std::vector<std::string> env_text = environment(how.env);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), how.args.begin(), how.args.end());
  auto envp = pointers(env_text);
  auto argv = pointers(argv_text);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write, 2);
  // These closes run in the child after the dup2s.
  for (const int fd : how.closed_descriptors) posix_spawn_file_actions_addclose(&actions, fd);
  if (how.cwd) posix_spawn_file_actions_addchdir_np(&actions, how.cwd->c_str());
  // The child starts with SIGPIPE at its default whatever the test runner does with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  // posix_spawn returns its error number instead of setting errno, hence strerror(spawned).
  int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent closes the child's ends, so that a read end reaches end of file once the child and
  // its descendants have closed theirs.
  close_fd(in_read);
  close_fd(out_write);
  close_fd(err_write);
  if (spawned != 0) {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
  }
  // The launch input goes in now, as much of it as the pipe takes; pump sends the rest.
  write(how.input);
}

Child::~Child() {
  // A child never waited for is killed and reaped, so that it is not left behind as a zombie.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::write(std::string_view bytes) {
  queued_.append(bytes);
  // As much as the pipe takes now: the test may next wait on something else than this program.
  while (in_ >= 0 && !queued_.empty()) {
    // Because in_ is non-blocking, a full pipe returns EAGAIN and the loop stops with the rest
    // still queued. EINTR retries the write.
    ssize_t n = ::write(in_, queued_.data(), queued_.size());
    if (n > 0) {
      queued_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
}

// Closing is deferred until the queue is empty; pump does it once everything has been written.
void Child::close_input() {
  close_when_written_ = true;
  if (queued_.empty()) close_fd(in_);
}

void Child::signal(int number) { ::kill(pid_, number); }

// Returns false once both output streams are closed or poll fails with anything but EINTR, and
// true otherwise. It waits at most until the deadline, and a deadline already past makes poll
// return at once. Each call reads up to 64 KiB from each ready stream.
bool Child::pump(Clock::time_point deadline) {
  if (in_ >= 0 && queued_.empty() && close_when_written_) close_fd(in_);
  const bool feeding = in_ >= 0 && !queued_.empty();
  if (out_ < 0 && err_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  // poll ignores entries whose descriptor is -1, so closed streams and an input with nothing
  // queued are skipped.
  pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {feeding ? in_ : -1, POLLOUT, 0}};
  if (::poll(fds, 3, static_cast<int>(left.count())) < 0) return errno == EINTR;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[65536];
    ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      (i == 0 ? ran_.out : ran_.err).append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close_fd(i == 0 ? out_ : err_);
    }
  }
  if (fds[2].fd >= 0 && fds[2].revents != 0) {
    ssize_t n = ::write(in_, queued_.data(), queued_.size());
    if (n > 0) queued_.erase(0, static_cast<std::size_t>(n));
    // EAGAIN keeps the queue. Any other error, such as EPIPE after the child closes its stdin,
    // drops the queued input and the pipe.
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      queued_.clear();
      close_fd(in_);
    }
  }
  return true;
}

// Searching from `from` lets a caller look only at output after an earlier point, such as a
// previous match. It gives false at the deadline or once both outputs have closed.
bool Child::wait_for(std::string_view text, std::chrono::milliseconds timeout, std::size_t from) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (ran_.out.size() >= from && ran_.out.find(text, from) != std::string::npos) return true;
    if (Clock::now() >= deadline || !pump(deadline)) return false;
  }
}

// Keeps reading output for `span`, stopping early if both streams close.
void Child::collect_for(std::chrono::milliseconds span) {
  const auto deadline = Clock::now() + span;
  while (Clock::now() < deadline && pump(deadline)) {
  }
}

// Pumps until both outputs close. If the deadline passes first, it sets timed_out and kills the
// child with SIGKILL. waitpid then blocks until the exit, so a child that closed its outputs but
// keeps running holds this call past the timeout.
Result Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (pump(deadline)) {
    if (Clock::now() >= deadline) {
      ran_.timed_out = true;
      ::kill(pid_, SIGKILL);
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // A child that exits sets status, and one killed by a signal sets signal instead.
  if (WIFEXITED(status)) ran_.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ran_.signal = WTERMSIG(status);
  return ran_;
}

// Closing input right after the launch input means a child that reads stdin sees end of file once
// how.input has been taken.
Result run(const std::string& program, const Launch& how) {
  Child child(program, how);
  child.close_input();
  return child.wait(how.timeout);
}

Result run_tavrik(const Launch& how) { return run(TAVRIK_PROGRAM, how); }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// Errors stop the count, so a missing or unreadable folder gives 0.
std::size_t entries_in(const std::string& folder) {
  std::size_t n = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(folder, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++n;
  }
  return n;
}

}  // namespace

// /proc/<pid>/fd holds one entry per open descriptor and /proc/<pid>/task one per thread.
std::size_t descriptors_of(pid_t pid) { return entries_in("/proc/" + std::to_string(pid) + "/fd"); }
std::size_t threads_of(pid_t pid) { return entries_in("/proc/" + std::to_string(pid) + "/task"); }

}  // namespace tavrik::testing
