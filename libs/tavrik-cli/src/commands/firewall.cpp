// `tavrik firewall`: whether this machine's firewall lets sessions in, opening it for them, and
// taking the rules away again. The port is the one the settings name.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commands/setup_common.hpp"
#include "tavrik-base/text.hpp"
#include "commands.hpp"
#include "tavrik-cli/console.hpp"
#include "format.hpp"
#include "setup_args.hpp"
#include "tavrik-pal/startup/firewall.hpp"
#include "tavrik-pal/startup.hpp"
#include "tavrik-session/installation.hpp"

namespace tavrik::setup {
namespace {

namespace out = console;
namespace pal = tavrik_pal::startup;

constexpr std::uint16_t kFallbackPort = 7707;

std::string_view allowed_word(std::uint8_t state) {
  switch (state) {
    case pal::firewall_allowed: return "yes";
    case pal::firewall_no_rule: return "no";
    default: return "this machine will not say";
  }
}

// The hint's lines, each four spaces in, under its heading. A final line feed makes no empty
// line, and a carriage return before a line feed goes.
void print_hint(const std::optional<std::string>& hint, std::string_view heading) {
  if (!hint) return;
  out::line();
  out::line(heading);
  tavrik_base::for_each_line(*hint, [](std::size_t, std::string_view line) { out::line(fmt::format("    {}", line)); });
}

Outcome status(std::uint16_t port) {
  const pal::FirewallState state = pal::firewall_status(port);
  out::line("Tavrik and this machine's firewall");
  out::line();
  out::line(field("firewall", state.name));
  out::line(field("sessions", fmt::format("TCP {}, finding machines: UDP {}", port, pal::discovery_udp_port)));
  out::line(field("allowed in", allowed_word(state.state)));
  out::line("  " + state.detail);
  print_hint(state.hint, "  To do it by hand:");
  out::line();
  return {};
}

Outcome allow(const SetupArgs& args, std::uint16_t port) {
  auto program = pal::own_program_path();
  if (!program) return failure(program.error().text());
  auto allowed = pal::allow_firewall(*program, port, pal::discovery_udp_port);
  if (allowed) {
    out::line("The firewall lets Tavrik in");
    out::line();
    out::line(field("firewall", allowed->name));
    out::line("  " + allowed->detail);
    print_hint(allowed->hint, "  Add this by hand:");
    out::line();
    return {};
  }
  if (!args.elevate) return failure(allowed.error().text());

  out::line("Asking for administrative rights: " + allowed.error().text());
  std::vector<std::string> again{"firewall", "allow"};
  if (args.data_dir) {
    again.push_back("--data-dir");
    again.push_back(*args.data_dir);
  }
  if (auto relaunched = tavrik_pal::privilege::relaunch_elevated(again); !relaunched) {
    return failure(relaunched.error().text());
  }
  out::line("A second Tavrik was started with administrative rights to do it.");
  out::line("Check with:  tavrik firewall");
  return {};
}

Outcome remove(std::uint16_t port) {
  auto removed = pal::remove_firewall(port);
  if (!removed) return failure(removed.error().text());
  out::line("The firewall rule for Tavrik");
  out::line();
  out::line("  " + removed->detail);
  out::line();
  return {};
}

}  // namespace

Outcome cmd_firewall(Words words) {
  auto args = parse(words);
  if (!args) return std::unexpected(args.error());

  // Loading also creates the data folder and its identity, before the action word is looked at.
  auto installation = tavrik_session::Installation::load(data_folder(args->data_dir));
  const std::uint16_t port = installation ? installation->settings.port : kFallbackPort;

  const std::string action = args->action.value_or("status");
  if (action == "status") return status(port);
  if (action == "allow") return allow(*args, port);
  if (action == "remove") return remove(port);
  return failure(fmt::format("unknown action `{}`. Use: allow, remove, status", action));
}

}  // namespace tavrik::setup
