/*
 * Formats the relay's two kinds of output lines and pushes them out by direct descriptor writes;
 * `Log::standard` pairs each stream with its own lock so a line goes out whole. `RateLimit` keeps
 * one next-allowed time under a mutex, for callers that log from many threads.
 */
#include "tavrik-relay/log.hpp"

#include <unistd.h>

#include <cerrno>

namespace tavrik_relay {

void write_fully(int fd, std::string_view text) {
  while (!text.empty()) {
    // A zero return or any error other than EINTR ends the loop, leaving the rest of the text
    // unwritten.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

std::shared_ptr<Log> Log::standard(bool quiet) {
  // One lock per stream so that two threads' lines never interleave, even past a short write.
  auto out_lock = std::make_shared<std::mutex>();
  auto err_lock = std::make_shared<std::mutex>();
  return std::make_shared<Log>(
      quiet,
      [out_lock](std::string_view line) {
        std::lock_guard lock(*out_lock);
        write_fully(STDOUT_FILENO, line);
      },
      [err_lock](std::string_view line) {
        std::lock_guard lock(*err_lock);
        write_fully(STDERR_FILENO, line);
      });
}

void Log::event(std::string_view text) const {
  if (quiet_) return;
  std::string line;
  // Two leading spaces plus the newline: 3 bytes beyond the text.
  line.reserve(text.size() + 3);
  line.append("  ").append(text).push_back('\n');
  out_(line);
}

void Log::failure(std::string_view text) const {
  std::string line;
  // "tavrik-relay: " is 14 bytes, plus the newline: 15.
  line.reserve(text.size() + 15);
  line.append("tavrik-relay: ").append(text).push_back('\n');
  err_(line);
}

bool RateLimit::allow(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  // `next_` starts at the clock's epoch, so the first call is always allowed; with a 5 s interval,
  // a line allowed at t blocks every call before t + 5 s.
  if (now < next_) return false;
  next_ = now + interval_;
  return true;
}

}  // namespace tavrik_relay
