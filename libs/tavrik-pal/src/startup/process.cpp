/*
 * Runs an external tool as a child process and collects its output. run_raw rejects NUL bytes,
 * makes close-on-exec pipes above descriptor 2, and spawns the program by PATH lookup with its
 * standard streams on those pipes and SIGPIPE restored in the child. It then polls the output
 * pipes and the optional input pipe until all are closed, and only then reaps the child. run turns
 * the raw result into lossy UTF-8 text and treats a missing program as not started, which have and
 * Ran::message build on.
 */
#include "tavrik-pal/startup/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "tavrik-base/fd.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-base/utf8.hpp"

extern char** environ;

namespace tavrik_pal::startup {
namespace {

using tavrik_base::OsError;

using tavrik_base::Fd;

// A pipe whose ends are close-on-exec and above the standard descriptors, so that the child's
// dup2 onto 0, 1 and 2 can never clobber an end it still has to duplicate (a caller that runs
// with a standard descriptor closed would otherwise get one back from pipe2).
struct Pipe {
  Fd read;
  Fd write;
};

// Example: with stdin closed, pipe2 can hand back 0. It is copied to the lowest free descriptor at
// 3 or above, and the original is closed. errno is read before close, which could change it.
std::expected<Fd, OsError> above_standard(int fd) {
  if (fd > 2) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  OsError error = OsError::from_errno();
  ::close(fd);
  if (moved < 0) return std::unexpected(error);
  return Fd(moved);
}

std::expected<Pipe, OsError> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(OsError::from_errno());
  auto read = above_standard(ends[0]);
  // The write end is not yet inside an Fd, so it must be closed here. Later, a failing write end
  // was already closed by above_standard, and read is owned.
  if (!read) {
    ::close(ends[1]);
    return std::unexpected(read.error());
  }
  auto write = above_standard(ends[1]);
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

// ok records whether init succeeded, and destroy runs only then; copying is deleted so destroy
// cannot run twice.
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

// Writing into a pipe whose reader has gone raises SIGPIPE, which by default ends the whole
// process. While this guard lives, the calling thread has SIGPIPE blocked, so a write fails with
// EPIPE instead; a SIGPIPE that our own writes left pending is taken away before the old mask
// comes back, and one that was pending before is left alone.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // Records whether a SIGPIPE was already pending, so that the destructor only takes away one
    // raised while the guard lived.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      ::sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec no_wait{};
        // A zero timeout lets sigtimedwait take the pending SIGPIPE without waiting; it is retried
        // only when interrupted.
        while (::sigtimedwait(&pipe_only_, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_only_;
  sigset_t previous_;
  bool was_pending_ = false;
};

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::expected<pid_t, OsError> spawn(const std::string& program, const std::vector<std::string>& arguments,
                                    const Fd* stdin_read, const Fd& stdout_write, const Fd& stderr_write) {
  FileActions actions;
  SpawnAttributes attributes;
  // An init failure has no error code of its own, so it is reported as ENOMEM.
  if (!actions.ok() || !attributes.ok()) return std::unexpected(OsError::from_code(ENOMEM));

  // Without input, the child reads /dev/null rather than sharing the caller's stdin.
  int rc = stdin_read ? ::posix_spawn_file_actions_adddup2(actions.get(), stdin_read->get(), 0)
                      : ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), stdout_write.get(), 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), stderr_write.get(), 2);
  // Descriptors the rest of the program opened without close-on-exec stay out of the tool.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (rc != 0) return std::unexpected(OsError::from_code(rc));

  // The child gets SIGPIPE's default action and an empty mask, so a tool writing to a closed pipe
  // ends as usual, whatever SigpipeGuard or mask the calling thread has.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t nothing_blocked;
  sigemptyset(&nothing_blocked);
  rc = ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attributes.get(), &nothing_blocked);
  if (rc == 0) rc = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return std::unexpected(OsError::from_code(rc));

  std::vector<char*> argv;
  // Two more slots: the program name as argv[0] and the terminating null.
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports the exec's own error here, so a missing program gives ENOENT.
  rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) return std::unexpected(OsError::from_code(rc));
  return pid;
}

std::expected<int, OsError> wait_for(pid_t pid) {
  int status = 0;
  // Retried on EINTR so the child is always reaped; any other failure is returned.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(OsError::from_errno());
  }
  return status;
}

}  // namespace

std::expected<RawRan, RunFailure> run_raw(std::string_view program, const std::vector<std::string>& arguments,
                                          std::optional<std::string_view> input) {
  const auto start_failure = [](OsError error) {
    return std::unexpected(RunFailure{RunFailure::Stage::Start, std::move(error)});
  };
  // A NUL would cut the C string short, so the tool would see another argument than the one given;
  // this is refused before any pipe or process exists.
  bool nul = holds_nul(program);
  for (const auto& argument : arguments) nul = nul || holds_nul(argument);
  if (nul) return start_failure(OsError::message("a program or argument holds a NUL byte"));

  auto out = make_pipe();
  if (!out) return start_failure(out.error());
  auto err = make_pipe();
  if (!err) return start_failure(err.error());
  std::optional<Pipe> in;
  if (input) {
    auto made = make_pipe();
    if (!made) return start_failure(made.error());
    in = std::move(*made);
  }

  auto pid = spawn(std::string(program), arguments, in ? &in->read : nullptr, out->write, err->write);
  if (!pid) return start_failure(pid.error());
  // Only the child holds the other ends now, so end of file arrives when it is done with them.
  out->write.reset();
  err->write.reset();

  Fd feed;
  std::string_view rest;
  if (in) {
    in->read.reset();
    feed = std::move(in->write);
    rest = *input;
    // Empty input closes the write end at once, so the child sees end of file on stdin straight
    // away.
    if (rest.empty()) {
      feed.reset();
    }
  }

  RawRan result;
  std::optional<OsError> feed_error;
  // A blocking write could wait for a child that waits for us to read its output.
  if (feed && ::fcntl(feed.get(), F_SETFL, ::fcntl(feed.get(), F_GETFL) | O_NONBLOCK) != 0) {
    feed_error = OsError::from_errno();
    feed.reset();
  }
  std::optional<OsError> read_error;
  std::optional<SigpipeGuard> sigpipe;
  // The guard covers only runs that write input, and it lives until the loop is done.
  if (input) sigpipe.emplace();

  Fd* outputs[2] = {&out->read, &err->read};
  std::string* sinks[2] = {&result.stdout, &result.stderr};
  std::array<char, 65536> buffer;
  // Runs until both outputs hit end of file or an error and the input is fully written or
  // abandoned.
  while (*outputs[0] || *outputs[1] || feed) {
    pollfd fds[3];
    nfds_t count = 0;
    int slot_of[3];
    for (int i = 0; i < 2; ++i) {
      if (!*outputs[i]) continue;
      // slot_of maps each poll entry back to its stream: 0 is stdout, 1 is stderr, 2 is the input.
      slot_of[count] = i;
      fds[count++] = pollfd{outputs[i]->get(), POLLIN, 0};
    }
    if (feed) {
      slot_of[count] = 2;
      fds[count++] = pollfd{feed.get(), POLLOUT, 0};
    }
    // No timeout: the loop waits as long as the child keeps a pipe open. EINTR only restarts the
    // poll.
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      read_error = OsError::from_errno();
      break;
    }
    for (nfds_t k = 0; k < count; ++k) {
      // A hang-up also sets revents, and the read that follows then returns 0 and closes that end.
      if (fds[k].revents == 0) continue;
      if (slot_of[k] == 2) {
        ssize_t wrote = ::write(feed.get(), rest.data(), rest.size());
        if (wrote > 0) {
          rest.remove_prefix(static_cast<std::size_t>(wrote));
          if (rest.empty()) feed.reset();
        } else if (wrote == 0) {
          feed_error = OsError::message("the tool took none of its input");
          feed.reset();
        } else if (errno != EINTR && errno != EAGAIN) {
          feed_error = OsError::from_errno();
          feed.reset();
        }
        continue;
      }
      Fd& from = *outputs[slot_of[k]];
      ssize_t got = ::read(from.get(), buffer.data(), buffer.size());
      if (got > 0) {
        sinks[slot_of[k]]->append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0) {
        from.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        if (!read_error) read_error = OsError::from_errno();
        from.reset();
      }
    }
  }
  // Anything still open is closed before the wait, so the child cannot block on us.
  out->read.reset();
  err->read.reset();
  feed.reset();
  sigpipe.reset();

  auto status = wait_for(*pid);
  // The child is always reaped first. An input error then wins over a wait error, which wins over
  // a read error.
  if (feed_error) return std::unexpected(RunFailure{RunFailure::Stage::Feed, std::move(*feed_error)});
  if (!status) return std::unexpected(RunFailure{RunFailure::Stage::Finish, status.error()});
  if (read_error) return std::unexpected(RunFailure{RunFailure::Stage::Finish, std::move(*read_error)});
  // A non-zero exit or a death by signal is a failure, but the collected output is still returned.
  result.success = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  return result;
}

std::expected<Ran, error::PalError> run(std::string_view program, const std::vector<std::string>& arguments) {
  auto raw = run_raw(program, arguments);
  if (!raw) {
    // A missing program is not an error: the Ran has started false and the reason in its stderr
    // text, which have relies on.
    if (raw.error().program_missing()) return Ran{"", fmt::format("{} is not on this machine", program), false, false};
    return std::unexpected(error::PalError::Backend{
        "startup", fmt::format("{} could not be run: {}", program, raw.error().error.text())});
  }
  return Ran{tavrik_base::utf8_lossy(raw->stdout), tavrik_base::utf8_lossy(raw->stderr), true, raw->success};
}

bool have(std::string_view tool) {
  // --version is only a probe: a tool that starts counts even when it exits non-zero.
  auto ran = run(tool, {"--version"});
  return ran && ran->started;
}

std::string Ran::message() const {
  // stderr is used unless it is blank, else stdout, and its non-blank trimmed lines are joined
  // with "; ". Example: "a\n\n b \n" becomes "a; b".
  std::string_view source = tavrik_base::trim(stderr).empty() ? std::string_view(stdout) : std::string_view(stderr);
  std::string joined;
  tavrik_base::for_each_line(source, [&](std::size_t, std::string_view line) {
    line = tavrik_base::trim(line);
    if (line.empty()) return;
    if (!joined.empty()) joined += "; ";
    joined += line;
  });
  return joined;
}

}  // namespace tavrik_pal::startup
