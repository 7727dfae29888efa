// `tavrik connect`: the dispatcher has parsed the options; joining a host is not in this build yet.

#include "tavrik-cli/commands.hpp"

namespace tavrik::connect {

Outcome run(const ConnectOptions&) { return std::unexpected(not_available("connect")); }

}  // namespace tavrik::connect
