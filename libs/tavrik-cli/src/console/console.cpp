#include "tavrik-cli/console.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "stop_signals.hpp"
#include "tavrik-base/fd.hpp"
#include "tavrik-base/memory.hpp"
#include "terminal.hpp"

namespace tavrik::console {
namespace {

// Heap-allocated and never freed: detached threads may print while the process ends.
std::mutex& output_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Gives false when the descriptor refused the bytes (EPIPE, EBADF, a full disk, …).
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void write_stdout(std::string_view bytes) {
  bool ok;
  {
    std::lock_guard guard(output_lock());
    ok = write_all(STDOUT_FILENO, bytes);
  }
  // A stop under way goes on without its lines: a closed terminal window both sends the SIGHUP
  // and fails every write after it, and ending here would cut the recording and lose the history
  // line the stop is for. The dispatcher then exits with the signal's status.
  if (!ok && !stop_asked()) exit_now(0);
}

}  // namespace

void prepare_process() {
  tavrik_base::hold_standard_descriptors();  // before anything is opened
  std::signal(SIGPIPE, SIG_IGN);
  tavrik_base::keep_large_blocks_for_reuse();
}

void line(std::string_view text) {
  std::string whole;
  whole.reserve(text.size() + 1);
  whole.append(text);
  whole.push_back('\n');
  write_stdout(whole);
}

void text(std::string_view text) {
  if (!text.empty()) write_stdout(text);
}

void error_line(std::string_view text) {
  std::string whole(text);
  whole.push_back('\n');
  std::lock_guard guard(output_lock());
  (void)write_all(STDERR_FILENO, whole);
}

void exit_now(int status) {
  restore_terminal_now();
  std::_Exit(status);
}

void fail(std::string_view text) {
  error_line(fmt::format("error: {}", text));
  exit_now(1);
}

}  // namespace tavrik::console
