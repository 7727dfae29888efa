#pragma once

namespace tavrik {

// The program: picks the command named by the first word (none means "help") and runs it.
// Returns 0 after the usage or a command that succeeded; every other ending leaves the process
// from inside (status 1 after "error: …", 2 after an unknown command, 0 when standard output
// cannot be written).
int main(int argc, char** argv);

}  // namespace tavrik
