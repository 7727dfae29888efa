#include "tavrik-cli/dispatch.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "stop_signals.hpp"
#include "tavrik-cli/console.hpp"
#include "usage.hpp"

namespace tavrik {
namespace {

using Handler = Outcome (*)(Words);

// Commands that take their words as they are. `host` and `connect` parse theirs here into an
// options record first.
struct Command {
  std::string_view word;
  Handler handler;
};

const Command kCommands[] = {
    {"list", [](Words) { return cmd_list(); }},
    {"input", [](Words) { return cmd_input(); }},
    {"probe", cmd_probe},
    {"connect",
     [](Words words) -> Outcome {
       auto options = connect::parse_options(words);
       if (!options) return std::unexpected(options.error());
       return connect::run(*options);
     }},
    {"host",
     [](Words words) -> Outcome {
       auto options = host::parse_options(words);
       if (!options) return std::unexpected(options.error());
       return host::run(*options);
     }},
    {"history", past::cmd_history},
    {"play", play::cmd_play},
    {"saved", saved::cmd_saved},
    {"password", setup::cmd_password},
    {"startup", setup::cmd_startup},
    {"firewall", setup::cmd_firewall},
};

}  // namespace

CommandError not_available(std::string_view command) {
  return CommandError{fmt::format("{} is not available yet", command)};
}

int main(int argc, char** argv) {
  console::prepare_process();
  // Words are passed on byte for byte: a path need not be UTF-8, and whatever is sent to another
  // machine is checked where it is encoded.
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);

  std::string_view word = words.empty() ? std::string_view("help") : std::string_view(words.front());
  if (word == "help" || word == "-h" || word == "--help") {
    print_usage();
    return 0;
  }
  for (const Command& command : kCommands) {
    if (command.word != word) continue;
    Words rest = words.empty() ? Words{} : Words(words).subspan(1);
    Outcome outcome = command.handler(rest);
    // A command that a signal asked to end has ended in order, and says so by its status.
    if (const int signal = console::stop_signal(); signal != 0) {
      if (!outcome) console::error_line(fmt::format("error: {}", outcome.error().text()));
      console::exit_now(console::status_for_signal(signal));
    }
    if (!outcome) console::fail(outcome.error().text());
    return 0;
  }
  console::error_line(fmt::format("unknown command `{}`\n", word));
  print_usage();
  console::exit_now(2);
}

}  // namespace tavrik
