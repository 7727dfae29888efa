// `tavrik host`: the dispatcher has parsed the options; sharing is not in this build yet.

#include "tavrik-cli/commands.hpp"

namespace tavrik::host {

Outcome run(const HostOptions&) { return std::unexpected(not_available("host")); }

}  // namespace tavrik::host
