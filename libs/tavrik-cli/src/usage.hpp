#pragma once

#include <string_view>

namespace tavrik {

// The whole usage text, ending with an empty line.
std::string_view usage_text();

// Writes the usage text to standard output; a failed write ends the process with status 0.
void print_usage();

}  // namespace tavrik
