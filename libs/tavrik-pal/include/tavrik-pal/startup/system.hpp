#pragma once
// Which operating system's own mechanisms the start-up and firewall functions may use beside the
// tools they find on PATH: launch agents and the application firewall exist only on macOS, and
// nothing anywhere else reads a launch agent or answers for that firewall.

#include <cstdint>

namespace tavrik_pal::startup {

enum class System : std::uint8_t {
  MacOs = 0,
  Other = 1,
};

inline constexpr System this_system =
#if defined(__APPLE__)
    System::MacOs;
#else
    System::Other;
#endif

}  // namespace tavrik_pal::startup
