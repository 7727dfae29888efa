#pragma once
// Letting the session port through the machine's firewall: ufw, then firewalld, then, on macOS, the
// application firewall (what remains there when neither tool is present), chosen at run time. On
// any other system without either tool there is no firewall Tavrik can work with: the status says
// so and names the ports to open by hand, and opening or removing rules fails.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-pal/error.hpp"
#include "tavrik-pal/startup/system.hpp"

namespace tavrik_pal::startup {

struct FirewallState {
  std::string name;    // "ufw", "firewalld", "the macOS application firewall" or "no ufw or firewalld"
  std::string detail;  // a sentence for the user
  std::uint8_t state = 0;
  std::optional<std::string> hint;  // a command the user can run

  friend bool operator==(const FirewallState&, const FirewallState&) = default;
};

// Values of FirewallState::state.
inline constexpr std::uint8_t firewall_no_rule = 0;
inline constexpr std::uint8_t firewall_allowed = 1;
inline constexpr std::uint8_t firewall_will_not_say = 2;

// The UDP port the rules open "for finding machines".
inline constexpr std::uint16_t discovery_udp_port = 27817;
inline constexpr std::string_view application_firewall_tool = "/usr/libexec/ApplicationFirewall/socketfilterfw";

// What the firewall says about TCP port `tcp_port`; what cannot be told is state 2, never an error.
FirewallState firewall_status(std::uint16_t tcp_port, System system = this_system);

// Opens TCP `tcp_port` and UDP `udp_port`. The application firewall admits programs rather than
// ports: the first form admits the running program, the second the one named.
// Without a tool, off macOS: unsupported `change the firewall`, naming both ports.
std::expected<FirewallState, error::PalError> allow_firewall(std::uint16_t tcp_port, std::uint16_t udp_port,
                                                             System system = this_system);
std::expected<FirewallState, error::PalError> allow_firewall(const std::filesystem::path& program,
                                                             std::uint16_t tcp_port, std::uint16_t udp_port,
                                                             System system = this_system);

// Takes the rules for TCP `tcp_port` and UDP 27817 away again. A firewall tool that refuses to
// remove either fails with permission "change the firewall": its message and the commands to run
// with sudo for every rule it left in place. A rule that was not there counts as removed. On macOS
// without either tool, the application firewall's status (it holds no rule of ours); elsewhere
// without either tool, unsupported `change the firewall`.
std::expected<FirewallState, error::PalError> remove_firewall(std::uint16_t tcp_port, System system = this_system);

namespace detail {
// allow_firewall with the application firewall's tool at `tool`, so that road can be tried on a
// machine without it.
std::expected<FirewallState, error::PalError> allow_firewall_with_tool(std::string_view tool,
                                                                       const std::filesystem::path& program,
                                                                       std::uint16_t tcp_port, std::uint16_t udp_port);
}  // namespace detail

}  // namespace tavrik_pal::startup

namespace tavrik_pal::privilege {

// Starting this program again with administrative rights; this system always declines.
std::expected<void, error::PalError> relaunch_elevated(const std::vector<std::string>& arguments);

}  // namespace tavrik_pal::privilege
