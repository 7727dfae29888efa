#pragma once
// The relay's two outputs: one line per connection event on standard output (silenced by
// --quiet) and its own failures on standard error, each line leaving the process at once.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tavrik_relay {

class Log {
 public:
  // Receives one whole line, line end included.
  using Writer = std::function<void(std::string_view)>;

  Log(bool quiet, Writer out, Writer err) : quiet_(quiet), out_(std::move(out)), err_(std::move(err)) {}
  // Standard output and standard error, each line written by one call.
  static std::shared_ptr<Log> standard(bool quiet);

  bool quiet() const { return quiet_; }
  // "  {text}" on standard output unless quiet.
  void event(std::string_view text) const;
  // "tavrik-relay: {text}" on standard error, also when quiet.
  void failure(std::string_view text) const;

 private:
  bool quiet_;
  Writer out_;
  Writer err_;
};

// Writes all of `text` to a descriptor, retrying short writes; failures are ignored so that a
// closed or full standard output never stops the relay.
void write_fully(int fd, std::string_view text);

// Lets one line through per `interval`; the others of a burst are dropped.
class RateLimit {
 public:
  explicit RateLimit(std::chrono::steady_clock::duration interval) : interval_(interval) {}
  bool allow(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point next_{};
};

}  // namespace tavrik_relay
