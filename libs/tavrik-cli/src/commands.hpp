#pragma once
// The entry point of every `tavrik` command, as the dispatcher calls it. Each handler writes its
// own output and returns success or one error text; the dispatcher prints only the usage, the
// unknown-command line and the "error: " line.

#include <span>
#include <string>

#include "command.hpp"
#include "options.hpp"

namespace tavrik {

using Words = std::span<const std::string>;

// Diagnostics: they load nothing and ignore words after the command (list, input).
Outcome cmd_list();
Outcome cmd_input();
Outcome cmd_probe(Words words);

namespace host {
Outcome run(const HostOptions& options);
}
namespace connect {
Outcome run(const ConnectOptions& options);
}
namespace past {
Outcome cmd_history(Words words);
}
namespace play {
Outcome cmd_play(Words words);
}
namespace saved {
Outcome cmd_saved(Words words);
}
namespace setup {
Outcome cmd_password(Words words);
Outcome cmd_startup(Words words);
Outcome cmd_firewall(Words words);
}  // namespace setup

// The text of a command whose handler is not in this build yet.
CommandError not_available(std::string_view command);

}  // namespace tavrik
