#pragma once

#include <string_view>

// What ends the lines typed at a terminal: on Windows Ctrl+Z then Enter; elsewhere Ctrl+D, since
// Ctrl+Z there suspends the program instead.
#if defined(_WIN32)
#define TAVRIK_END_OF_INPUT "Ctrl+Z then enter"
#else
#define TAVRIK_END_OF_INPUT "Ctrl+D"
#endif

namespace tavrik {

inline constexpr std::string_view kEndOfInput = TAVRIK_END_OF_INPUT;

// The whole usage text, ending with an empty line.
std::string_view usage_text();

// Writes the usage text to standard output; a failed write ends the process with status 0.
void print_usage();

}  // namespace tavrik
