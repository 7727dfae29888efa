/*
 * Builds the throw-away machine behind the command tests. The constructor makes a unique folder
 * under the system temporary folder, with bin/ and home/ inside it, and the destructor deletes the
 * whole tree. tool writes a /bin/sh script into bin/ that appends its command line to calls.log,
 * appends any input it was given to fed.log, and then answers from a case on its arguments. launch
 * and run start tavrik in the root folder with bin/ as the whole PATH, and calls and fed read the
 * two logs back. A test installs its tools before it calls run, because a name with no script in
 * bin/ cannot be found.
 */
#include "machine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace tavrik::testing {
namespace {

// Wraps text in single quotes and turns each quote inside it into '\'' (close the quote, add an
// escaped quote, reopen). For example it's becomes 'it'\''s', so paths and answer text reach the
// script exactly as written.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// Creates the missing parent folders first, so tests can write deep paths such as
// data/history.txt/inside in one call; an existing file is truncated.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Uses symlink_status, so a link that points nowhere or into a loop still counts as there; an
// error gives a status with no type, which reads as false instead of throwing.
bool is_there(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::vector<LinkSetup> links_that_end_nowhere(const std::string& file) {
  // The lambdas capture by copy because file is a reference that ends when this function returns.
  auto folders = [](const Machine& m) {
    std::filesystem::create_directories(m.data());
    std::filesystem::create_directories(m.root() / "elsewhere");
  };
  return {
      {"a link into a loop of two elsewhere",
       [=](const Machine& m) {
         folders(m);
         std::filesystem::create_symlink("../elsewhere/l1", m.data() / file);
         // A relative link target resolves against the link's own folder, so "l2" here is
         // elsewhere/l2, and l1 and l2 point at each other.
         std::filesystem::create_symlink("l2", m.root() / "elsewhere/l1");
         std::filesystem::create_symlink("l1", m.root() / "elsewhere/l2");
       }},
      {"a link to itself",
       [=](const Machine& m) {
         folders(m);
         // A relative target equal to the link's own name makes data/file point at itself.
         std::filesystem::create_symlink(file, m.data() / file);
       }},
  };
}

Machine::Machine() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrik-cmds-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer itself, so pattern then holds the new folder's name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  std::filesystem::create_directories(bin());
  std::filesystem::create_directories(home());
}

Machine::~Machine() {
  // Errors are ignored so that the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void Machine::tool(const std::string& name, const std::vector<Answer>& answers) {
  const std::string log = shell_quoted((root_ / "calls.log").string());
  const std::string input = shell_quoted((root_ / "input.tmp").string());
  const std::string fed = shell_quoted((root_ / "fed.log").string());
  std::string script = "#!/bin/sh\n"
                       "PATH=/usr/bin:/bin\n"
                       "line=" + shell_quoted(name) + "\n"
                       "for a in \"$@\"; do line=\"$line $a\"; done\n"
                       "printf '%s\\n' \"$line\" >> " + log + "\n"
                       "cat > " + input + "\n"
                       "if [ -s " + input + " ]; then { printf '== %s\\n' \"$line\"; cat " + input + "; } >> " + fed + "; fi\n"
                       "case \"$*\" in\n";
  for (const auto& answer : answers) {
    script += "  " + shell_quoted(answer.arguments) + ")\n";
    script += "    printf '%s' " + shell_quoted(answer.out) + "\n";
    script += "    printf '%s' " + shell_quoted(answer.err) + " >&2\n";
    if (answer.then_unrunnable) script += "    chmod a-x \"$0\"\n";
    // then_run is inserted without quoting, so it runs as shell code.
    if (!answer.then_run.empty()) script += "    " + answer.then_run + "\n";
    script += "    exit " + std::to_string(answer.status) + ";;\n";
  }
  script += "esac\nexit 0\n";
  const auto path = bin() / name;
  write_file(path, script);
  ::chmod(path.c_str(), 0755);
}

Launch Machine::launch(std::vector<std::string> args, std::string input) const {
  return Launch{.args = std::move(args),
                .input = std::move(input),
                .env = {{"HOME", home().string()}, {"PATH", bin().string()}, {"USER", "alice"}},
                .cwd = root_.string()};
}

Result Machine::run(std::vector<std::string> args, std::string input) const {
  return run_tavrik(launch(std::move(args), std::move(input)));
}

std::vector<std::string> Machine::calls() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file((root_ / "calls.log").string()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Machine::fed() const { return read_file((root_ / "fed.log").string()); }

}  // namespace tavrik::testing
