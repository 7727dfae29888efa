#pragma once
// A network of this test process's own: a new network namespace in which only the loopback
// interface is up. Programs the test starts inherit it, so a `tavrik host` that asks the router
// for a port and public servers for its address reaches nothing beyond this machine.

#include <optional>
#include <string>

namespace tavrik::testing {

// Moves the calling process into such a namespace (once; later calls give the first answer).
// Call it before the process starts any thread. Gives why it could not be done, if it could not.
std::optional<std::string> enter_private_network();

}  // namespace tavrik::testing
