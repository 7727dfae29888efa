#pragma once
// Running a system tool as a child process and collecting what it says.
//
// The child starts clean whatever state the caller is in: SIGPIPE back at its default and no
// signals blocked, no descriptors beyond the three standard ones, standard input from /dev/null
// (or the bytes the caller feeds it), and both outputs read at the same time so that a tool that
// fills one pipe while we wait on the other cannot stall. There is no time-out: a tool runs
// until it ends.

#include <cerrno>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-base/os_error.hpp"
#include "tavrik-pal/error.hpp"

namespace tavrik_pal::startup {

// A tool that ran, with its outputs as text (invalid UTF-8 replaced).
struct Ran {
  std::string stdout;
  std::string stderr;
  bool started = false;  // false: the program is not on this machine
  bool success = false;  // it exited normally with status 0

  // One line: the trimmed non-empty lines of stderr, or of stdout when stderr holds only white
  // space, joined with "; ".
  std::string message() const;

  friend bool operator==(const Ran&, const Ran&) = default;
};

// A tool that ran, with its outputs exactly as it wrote them.
struct RawRan {
  std::string stdout;  // bytes, not necessarily UTF-8
  std::string stderr;
  bool success = false;

  friend bool operator==(const RawRan&, const RawRan&) = default;
};

// Why a tool gave no RawRan.
struct RunFailure {
  enum class Stage : std::uint8_t {
    Start = 0,   // it could not be started (ENOENT: the program is not on this machine)
    Feed = 1,    // it did not take all of the bytes fed to it (it has been waited for)
    Finish = 2,  // its output could not be read or it could not be waited for
  };
  Stage stage = Stage::Start;
  tavrik_base::OsError error;

  bool program_missing() const { return stage == Stage::Start && error.code == ENOENT; }

  friend bool operator==(const RunFailure&, const RunFailure&) = default;
};

// Starts `program` (a bare name is looked up on PATH) with `arguments`, feeds it `input` when
// given (otherwise its standard input is /dev/null), and waits for it.
std::expected<RawRan, RunFailure> run_raw(std::string_view program, const std::vector<std::string>& arguments,
                                          std::optional<std::string_view> input = std::nullopt);

// Runs one tool and waits for it. A program that does not exist is an ordinary Ran whose stderr
// says "{program} is not on this machine"; any other failure to run it is a "startup" backend
// failure "{program} could not be run: {err}".
std::expected<Ran, error::PalError> run(std::string_view program, const std::vector<std::string>& arguments);

// Whether `tool --version` can be started; its exit status is not looked at.
bool have(std::string_view tool);

}  // namespace tavrik_pal::startup
