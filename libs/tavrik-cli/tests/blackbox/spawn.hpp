#pragma once
// Runs the built `tavrik` program the way a user's shell would, and captures what it did.

#include <chrono>
#include <map>
#include <optional>
#include <string>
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

// The `tavrik` program of this build.
Result run_tavrik(const Launch& how);
inline Result run_tavrik(std::vector<std::string> args) { return run_tavrik(Launch{.args = std::move(args)}); }

std::string read_file(const std::string& path);

}  // namespace tavrik::testing
