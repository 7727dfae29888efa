#pragma once
// A throw-away machine for running the built `tavrik` program: a temporary folder with its own
// HOME, a data folder inside it, and a bin/ of small shell scripts standing in for the system
// tools (systemctl, crontab, ufw, …). The program runs with PATH set to bin/ alone, so a tool
// without a script is missing. Every script logs its command line and whatever it was fed.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "spawn.hpp"
#include "support/file_tree.hpp"

namespace tavrik::testing {

struct Answer {
  std::string arguments = {};  // all arguments joined by spaces, matched exactly
  int status = 0;
  std::string out = {};
  std::string err = {};
  bool then_unrunnable = false;  // the script takes its own execute bit away after answering
  std::string then_run = {};     // a shell command the script runs after answering ($HOME is the test's)
};

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // A tool script in bin/; anything it is not given an answer for exits 0 and says nothing.
  void tool(const std::string& name, const std::vector<Answer>& answers = {});

  // Runs `tavrik` in the machine's root folder with its HOME, PATH and USER.
  Result run(std::vector<std::string> args, std::string input = {}) const;
  // How `run` starts it, for a test that keeps it running (a `Child`) while it waits at a prompt.
  Launch launch(std::vector<std::string> args, std::string input = {}) const;

  // One line per tool run, in order: its name and arguments joined by spaces.
  std::vector<std::string> calls() const;
  // For each run that was fed anything: "== {call}\n" and the bytes.
  std::string fed() const;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path bin() const { return root_ / "bin"; }
  // The data folder the tests name with --data-dir "data" (relative to the root folder).
  std::filesystem::path data() const { return root_ / "data"; }

 private:
  std::filesystem::path root_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
bool is_there(const std::filesystem::path& path);
using tavrik_session::testing::tree_of;

// The ways a data-folder file can be a symbolic link that ends at no file, each made on a machine
// (with its data folder and a folder "elsewhere" beside it): a link into a loop of two elsewhere,
// and a link to itself.
struct LinkSetup {
  std::string name;
  std::function<void(const Machine&)> make;
};
std::vector<LinkSetup> links_that_end_nowhere(const std::string& file);

}  // namespace tavrik::testing
