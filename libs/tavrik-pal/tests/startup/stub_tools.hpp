#pragma once
// A throw-away machine for the start-up and firewall tests: a temporary folder whose bin/ holds
// small shell scripts standing in for the system tools, with PATH set to that folder alone (so a
// tool without a script is missing) and HOME and USER pointing at test values. Every script
// logs its command line and whatever it was fed, and answers from a small table.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrik_pal::startup::testing {

struct Answer {
  std::string arguments = {};  // the whole argument list joined by spaces, matched exactly
  int status = 0;
  std::string out = {};
  std::string err = {};
  bool then_unrunnable = false;  // the script takes its own execute bit away after answering
  std::string then_run = {};     // a shell command the script runs after answering ($HOME is the test's)
};

struct Stub {
  std::string name = {};
  std::vector<Answer> answers = {};  // anything not listed exits 0 and says nothing
  bool runnable = true;         // false: the file is there without its execute bit
};

class StubMachine {
 public:
  StubMachine();
  ~StubMachine();
  StubMachine(const StubMachine&) = delete;
  StubMachine& operator=(const StubMachine&) = delete;

  // Puts a stub in bin/, or at `path` for a tool that is run by its full path.
  void add(const Stub& stub);
  void add_at(const std::filesystem::path& path, const Stub& stub);

  // One line per run, in order: the tool's name and its arguments joined by spaces.
  std::vector<std::string> calls() const;
  // For each run that was fed anything: "== {call}\n" and the bytes.
  std::string fed() const;
  // Every file under HOME, relative to it, in name order.
  std::vector<std::string> home_files() const;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path bin() const { return root_ / "bin"; }
  std::filesystem::path home() const { return root_ / "home"; }

  // Replaces {root} and {home} in a text.
  std::string fill(std::string text) const;

 private:
  std::filesystem::path root_;
  std::optional<std::string> saved_path_, saved_home_, saved_user_;
};

void set_env(const char* name, const std::optional<std::string>& value);

}  // namespace tavrik_pal::startup::testing
