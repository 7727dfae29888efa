#pragma once
// Runs the built `tavrik` program the way a user's shell would, and captures what it did.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrik::testing {

struct Launch {
  std::vector<std::string> args{};  // after the program name
  std::string input{};            // written to standard input, which is then closed
  // Added to (or replacing in) the test's own environment.
  std::map<std::string, std::string> env{};
  std::optional<std::string> cwd{};
  // Standard output is a pipe whose reading end is already closed: every write fails with EPIPE.
  bool closed_stdout = false;
  // Descriptors the program starts without, as a shell's `<&-` or `>&-` leaves them (0, 1 or 2).
  std::vector<int> closed_descriptors{};
  std::chrono::seconds timeout{60};
};

struct Result {
  std::optional<int> status;  // exit status; none when a signal ended the program
  std::optional<int> signal;
  std::string out;
  std::string err;
  bool timed_out = false;
};

Result run(const std::string& program, const Launch& how);

// A program left running while the test talks to it: its standard input stays open until
// `close_input`, and its output is collected whenever the test waits for something.
class Child {
 public:
  // `how.input` is written first; `how.timeout` is not used (each wait has its own).
  Child(const std::string& program, const Launch& how);
  // Kills the program if it still runs, and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Queues bytes for standard input; they are written while the test waits.
  void write(std::string_view bytes);
  // Closes standard input once everything queued is written.
  void close_input();
  // Waits until standard output holds `text` at or after byte `from`; false when the time runs out
  // or the output ends first.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout, std::size_t from = 0);
  // Collects output for `span`, however much comes (for what must not be printed meanwhile).
  void collect_for(std::chrono::milliseconds span);
  void signal(int number);
  // Waits for the program to end, killing it after `timeout`.
  Result wait(std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }
  const std::string& out() const { return ran_.out; }
  const std::string& err() const { return ran_.err; }

 private:
  // One round of feeding and reading, waiting at most until `deadline`; false once nothing is
  // left to do.
  bool pump(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string queued_;
  bool close_when_written_ = false;
  bool reaped_ = false;
  Result ran_;
};

// The `tavrik` program of this build.
Result run_tavrik(const Launch& how);
inline Result run_tavrik(std::vector<std::string> args) { return run_tavrik(Launch{.args = std::move(args)}); }

std::string read_file(const std::string& path);

// What a running process holds right now, as /proc shows it: its open descriptors and its threads.
std::size_t descriptors_of(pid_t pid);
std::size_t threads_of(pid_t pid);

}  // namespace tavrik::testing
