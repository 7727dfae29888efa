/*
 * Builds a throw-away machine for the tests. The constructor saves PATH, HOME and USER, makes a
 * temporary root holding bin and home folders, and points the environment at them. The destructor
 * restores the saved values and deletes the root. add_at writes one shell script per stub: each
 * run appends its command line to calls.log, appends any non-empty input to fed.log, and answers
 * from a case table. calls and fed read those two logs back, so they return only what ran between
 * construction and destruction of the same machine.
 */
#include "stub_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavrik_pal::startup::testing {
namespace {

// An unset variable gives nullopt rather than an empty string, so the destructor can unset it
// again instead of leaving it set but empty.
std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Wraps the text in single quotes, inside which the shell reads every character literally except
// the single quote itself. That character is written as '\'' (close the quote, an escaped quote,
// reopen). For example, it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A file that does not exist reads as an empty string, so calls and fed are empty before any stub
// has run.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // Each search resumes after the text just inserted, so a replacement that itself contains the
  // pattern is not replaced again and the loop ends.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

StubMachine::StubMachine()
    : saved_path_(get_env("PATH")), saved_home_(get_env("HOME")), saved_user_(get_env("USER")) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrik-stubs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  std::filesystem::create_directories(bin());
  std::filesystem::create_directories(home());
  // PATH holds only bin, so any tool without a stub is not found by name.
  set_env("PATH", bin().string());
  set_env("HOME", home().string());
  set_env("USER", "alice");
}

StubMachine::~StubMachine() {
  set_env("PATH", saved_path_);
  set_env("HOME", saved_home_);
  set_env("USER", saved_user_);
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void StubMachine::add(const Stub& stub) { add_at(bin() / stub.name, stub); }

void StubMachine::add_at(const std::filesystem::path& path, const Stub& stub) {
  // The log paths are shell-quoted because the temporary root is built into the script as text and
  // could hold characters the shell would otherwise interpret.
  const std::string log = shell_quoted((root_ / "calls.log").string());
  const std::string input = shell_quoted((root_ / "input.tmp").string());
  const std::string fed = shell_quoted((root_ / "fed.log").string());
  // The script sets its own PATH so that cat, printf and chmod resolve despite the test PATH. It
  // logs the name and arguments joined by spaces. It always reads its input to the end, so a
  // caller that feeds it bytes is never cut off, and it records that input only when it is
  // non-empty.
  std::string script = "#!/bin/sh\n"
                       "PATH=/usr/bin:/bin\n"
                       "line=" + shell_quoted(stub.name) + "\n"
                       "for a in \"$@\"; do line=\"$line $a\"; done\n"
                       "printf '%s\\n' \"$line\" >> " + log + "\n"
                       "cat > " + input + "\n"
                       "if [ -s " + input + " ]; then { printf '== %s\\n' \"$line\"; cat " + input + "; } >> " + fed + "; fi\n"
                       "case \"$*\" in\n";
  // Each answer becomes a case branch matched against "$*", which is every argument joined by
  // single spaces. The pattern is shell-quoted, so characters such as * or ? in it match literally
  // rather than as wildcards.
  for (const auto& answer : stub.answers) {
    script += "  " + shell_quoted(answer.arguments) + ")\n";
    script += "    printf '%s' " + shell_quoted(answer.out) + "\n";
    script += "    printf '%s' " + shell_quoted(answer.err) + " >&2\n";
    // chmod on "$0" takes the execute bit from this very script, so the call after this answer
    // fails to start with permission denied.
    if (answer.then_unrunnable) script += "    chmod a-x \"$0\"\n";
    if (!answer.then_run.empty()) script += "    " + answer.then_run + "\n";
    script += "    exit " + std::to_string(answer.status) + ";;\n";
  }
  // An argument list that matches no answer falls through to here: the script exits 0 and prints
  // nothing.
  script += "esac\nexit 0\n";
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // its mode is set on the next line.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << script;
  ::chmod(path.c_str(), stub.runnable ? 0755 : 0644);
}

// Returns one entry per logged run, in the order the runs happened. A missing log gives an empty
// list.
std::vector<std::string> StubMachine::calls() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(root_ / "calls.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string StubMachine::fed() const { return read_file(root_ / "fed.log"); }

std::vector<std::string> StubMachine::home_files() const {
  std::vector<std::string> files;
  std::error_code ec;
  // If HOME's folder was never made, or is not a folder, the list is empty instead of raising an
  // error.
  if (!std::filesystem::is_directory(home(), ec)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home(), ec)) {
    // Only non-folders are listed. A folder shows up only through the files inside it, so an empty
    // folder left behind leaves no trace here.
    if (!entry.is_directory()) files.push_back(std::filesystem::relative(entry.path(), home()).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Used on expected texts, command lines and answer arguments, so that they can name this machine's
// temporary paths, which change on every run.
std::string StubMachine::fill(std::string text) const {
  replace_all(text, "{home}", home().string());
  replace_all(text, "{root}", root_.string());
  return text;
}

}  // namespace tavrik_pal::startup::testing
