/*
 * Reports, opens and removes the firewall rules that Tavrik's TCP sessions and UDP discovery need.
 * Each public call probes for ufw first, then firewall-cmd. On macOS with neither, allowing adds
 * this program's path with the application firewall tool, while status and removal only say that
 * macOS asks the user. Elsewhere with neither, allowing and removing return Unsupported errors
 * naming the ports to open or close by hand. A tool's refusal becomes a PermissionDenied error
 * carrying the command to run by hand, and relaunch_elevated always refuses with advice.
 */
#include "tavrik-pal/startup/firewall.hpp"

#include <fmt/format.h>

#include "tavrik-pal/startup/process.hpp"
#include "tavrik-pal/startup.hpp"

namespace tavrik_pal::startup {
namespace {

using error::PalError;

constexpr std::string_view change_the_firewall = "change the firewall";
constexpr std::string_view application_firewall_name = "the macOS application firewall";

// No tool is run here: the state only says that macOS asks the user, with firewall_will_not_say
// and no command to suggest.
FirewallState application_firewall_status() {
  return FirewallState{std::string(application_firewall_name),
                       "macOS asks the first time Tavrik listens, and remembers the answer.", firewall_will_not_say,
                       std::nullopt};
}

// Off macOS, with neither ufw nor firewalld to ask, the ports are the user's to open.
constexpr std::string_view no_tool_name = "no ufw or firewalld";
constexpr std::string_view no_tool_found = "Tavrik found no firewall tool it can use here (ufw or firewalld)";

// The UDP port in the text is always discovery_udp_port, since only the TCP port is passed in.
FirewallState no_tool_status(std::uint16_t tcp) {
  return FirewallState{std::string(no_tool_name),
                       fmt::format("{}, so it cannot tell whether its ports are open. Open TCP {} for sessions and UDP "
                                   "{} for finding machines by hand in whatever firewall this machine has.",
                                   no_tool_found, tcp, discovery_udp_port),
                       firewall_will_not_say, std::nullopt};
}

// Unlike the status and removal texts, this names the UDP port the caller asked to open.
PalError no_tool_to_allow(std::uint16_t tcp, std::uint16_t udp) {
  return PalError::Unsupported{
      std::string(change_the_firewall),
      fmt::format("{}. Open TCP {} for sessions and UDP {} for finding machines by hand in whatever firewall this "
                  "machine has.",
                  no_tool_found, tcp, udp)};
}

PalError no_tool_to_remove(std::uint16_t tcp) {
  return PalError::Unsupported{
      std::string(change_the_firewall),
      fmt::format("{}, so there are no rules of its own to remove. Close TCP {} and UDP {} by hand wherever they "
                  "were opened.",
                  no_tool_found, tcp, discovery_udp_port)};
}

// What a removal run said, when it did not remove anything; nothing when the rule is gone. A tool
// that answers that there was no such rule has left nothing open either.
std::optional<std::string> removal_refusal(const std::expected<Ran, PalError>& ran, std::string_view no_such_rule) {
  // When the run could not start, a Backend error gives just its detail; any other error gives its
  // full text.
  if (!ran) {
    const auto* backend = ran.error().as<PalError::Backend>();
    return backend ? backend->detail : ran.error().text();
  }
  if (ran->success) return std::nullopt;
  // A failed run whose output contains no_such_rule counts as removed, since the rule was not
  // there to begin with.
  if (ran->stdout.find(no_such_rule) != std::string::npos || ran->stderr.find(no_such_rule) != std::string::npos) {
    return std::nullopt;
  }
  return ran->message();
}

// One rule a removal asked for: what the tool said when it did not remove it, and the command
// that removes it by hand.
struct RuleRemoval {
  std::optional<std::string> refusal;
  std::string by_hand;
};

// Removed when every rule went; otherwise a refusal that names each rule left in place.
std::expected<FirewallState, PalError> removal(std::string_view name, std::initializer_list<RuleRemoval> rules,
                                               std::string removed) {
  std::optional<std::string> said;
  std::string commands;
  // Only refused rules count. The first refusal is quoted, and each refused rule's by_hand command
  // is chained with && so one line reopens nothing and closes all.
  for (const RuleRemoval& rule : rules) {
    if (!rule.refusal) continue;
    if (!said) said = rule.refusal;
    commands += (commands.empty() ? "" : " && ") + rule.by_hand;
  }
  // Example: TCP removed and UDP refused gives "ufw refused: <reason>. Run: sudo ufw delete allow
  // <udp>/udp"; with no refusals the state is firewall_no_rule.
  if (!said) return FirewallState{std::string(name), std::move(removed), firewall_no_rule, std::nullopt};
  return std::unexpected(PalError::PermissionDenied{std::string(change_the_firewall),
                                                    fmt::format("{} refused: {}. Run: {}", name, *said, commands)});
}

// program may be null, in which case this program's own path is looked up; tool and program are
// used only on the macOS branch.
std::expected<FirewallState, PalError> allow(System system, std::string_view tool, const std::filesystem::path* program,
                                             std::uint16_t tcp, std::uint16_t udp) {
  if (have("ufw")) {
    // Only the TCP add can fail the call; the UDP add that follows is run and its result ignored.
    auto opened = run("ufw", {"allow", fmt::format("{}/tcp", tcp)});
    if (!opened) return std::unexpected(opened.error());
    if (!opened->success) {
      return std::unexpected(PalError::PermissionDenied{
          std::string(change_the_firewall),
          fmt::format("ufw refused: {}. Run: sudo ufw allow {}/tcp", opened->message(), tcp)});
    }
    (void)run("ufw", {"allow", fmt::format("{}/udp", udp)});
    return FirewallState{"ufw", fmt::format("ufw now allows TCP {} for sessions and UDP {} for finding machines.", tcp, udp),
                         firewall_allowed, std::nullopt};
  }
  if (have("firewall-cmd")) {
    // --permanent changes only the saved configuration, so the reload that follows applies it to
    // the running firewall. Neither the UDP add nor the reload can fail the call.
    auto opened = run("firewall-cmd", {"--permanent", fmt::format("--add-port={}/tcp", tcp)});
    if (!opened) return std::unexpected(opened.error());
    if (!opened->success) {
      return std::unexpected(PalError::PermissionDenied{
          std::string(change_the_firewall),
          fmt::format("firewalld refused: {}. Run: sudo firewall-cmd --permanent --add-port={}/tcp", opened->message(),
                      tcp)});
    }
    (void)run("firewall-cmd", {"--permanent", fmt::format("--add-port={}/udp", udp)});
    (void)run("firewall-cmd", {"--reload"});
    return FirewallState{"firewalld",
                         fmt::format("firewalld now allows TCP {} and UDP {}, and the change survives a restart.", tcp, udp),
                         firewall_allowed, std::nullopt};
  }
  // Reached only when neither ufw nor firewall-cmd starts.
  if (system != System::MacOs) return std::unexpected(no_tool_to_allow(tcp, udp));

  std::filesystem::path own;
  // own holds the looked-up path so that program can point at it for the rest of the function.
  if (program == nullptr) {
    auto found = own_program_path();
    if (!found) {
      return std::unexpected(
          PalError::Backend{"firewall", "this program could not be found on disk: " + found.error().text()});
    }
    own = std::move(*found);
    program = &own;
  }
  std::string exe = path_text(*program);
  auto added = run(tool, {"--add", exe});
  if (!added) return std::unexpected(added.error());
  // The refusal carries only the two commands to run by hand, not what the tool printed; the
  // unblockapp step after a successful add is not checked.
  if (!added->success) {
    return std::unexpected(PalError::PermissionDenied{
        std::string(change_the_firewall),
        fmt::format("run: sudo {} --add {} && sudo {} --unblockapp {}", tool, exe, tool, exe)});
  }
  (void)run(tool, {"--unblockapp", exe});
  return FirewallState{std::string(application_firewall_name), "The firewall now lets Tavrik accept connections.",
                       firewall_allowed, std::nullopt};
}

}  // namespace

FirewallState firewall_status(std::uint16_t tcp, System system) {
  if (have("ufw")) {
    // If ufw cannot be run at all, the check falls through to firewalld and then to the fallback
    // state.
    if (auto ran = run("ufw", {"status"})) {
      // A failed status run is taken to mean ufw wants root, so the state offers the allow command
      // instead of an answer.
      if (!ran->success) {
        return FirewallState{"ufw", "ufw will not say without root.", firewall_will_not_say,
                             fmt::format("sudo ufw allow {}/tcp", tcp)};
      }
      // A plain text search, so a rule for 7707 also counts for 770.
      if (ran->stdout.find(fmt::format("{}", tcp)) != std::string::npos) {
        return FirewallState{"ufw", fmt::format("ufw allows port {}.", tcp), firewall_allowed, std::nullopt};
      }
      return FirewallState{"ufw", fmt::format("ufw has no rule for port {}.", tcp), firewall_no_rule, std::nullopt};
    }
  }
  if (have("firewall-cmd")) {
    // The listing counts whatever its exit status.
    if (auto ran = run("firewall-cmd", {"--list-ports"})) {
      // firewalld's listing is searched for "<port>/tcp", so only a TCP rule counts.
      if (ran->stdout.find(fmt::format("{}/tcp", tcp)) != std::string::npos) {
        return FirewallState{"firewalld", fmt::format("firewalld allows port {}.", tcp), firewall_allowed, std::nullopt};
      }
      return FirewallState{"firewalld", fmt::format("firewalld has no rule for port {}.", tcp), firewall_no_rule,
                           std::nullopt};
    }
  }
  // With neither tool, macOS gets the application firewall note and other systems get the no-tool
  // note.
  return system == System::MacOs ? application_firewall_status() : no_tool_status(tcp);
}

std::expected<FirewallState, PalError> allow_firewall(std::uint16_t tcp, std::uint16_t udp, System system) {
  // The macOS branch uses application_firewall_tool on this program's own path.
  return allow(system, application_firewall_tool, nullptr, tcp, udp);
}

std::expected<FirewallState, PalError> allow_firewall(const std::filesystem::path& program, std::uint16_t tcp,
                                                      std::uint16_t udp, System system) {
  return allow(system, application_firewall_tool, &program, tcp, udp);
}

namespace detail {
// The system is fixed to macOS, so when neither ufw nor firewall-cmd starts, the given tool is run
// on the given program.
std::expected<FirewallState, PalError> allow_firewall_with_tool(std::string_view tool,
                                                                const std::filesystem::path& program,
                                                                std::uint16_t tcp, std::uint16_t udp) {
  return allow(System::MacOs, tool, &program, tcp, udp);
}
}  // namespace detail

std::expected<FirewallState, PalError> remove_firewall(std::uint16_t tcp, System system) {
  // Removal always targets discovery_udp_port, whatever UDP port was opened.
  const std::uint16_t udp = discovery_udp_port;
  if (have("ufw")) {
    // Both deletions run even when the first fails, so every rule left in place is reported at
    // once.
    auto tcp_removed = run("ufw", {"delete", "allow", fmt::format("{}/tcp", tcp)});
    auto udp_removed = run("ufw", {"delete", "allow", fmt::format("{}/udp", udp)});
    return removal("ufw",
                   {{removal_refusal(tcp_removed, "non-existent rule"), fmt::format("sudo ufw delete allow {}/tcp", tcp)},
                    {removal_refusal(udp_removed, "non-existent rule"), fmt::format("sudo ufw delete allow {}/udp", udp)}},
                   "The ufw rules for Tavrik have been removed.");
  }
  if (have("firewall-cmd")) {
    // As when allowing, a reload follows so the removal reaches the running firewall; its result
    // is not checked.
    auto tcp_removed = run("firewall-cmd", {"--permanent", fmt::format("--remove-port={}/tcp", tcp)});
    auto udp_removed = run("firewall-cmd", {"--permanent", fmt::format("--remove-port={}/udp", udp)});
    (void)run("firewall-cmd", {"--reload"});
    return removal("firewalld",
                   {{removal_refusal(tcp_removed, "NOT_ENABLED"),
                     fmt::format("sudo firewall-cmd --permanent --remove-port={}/tcp", tcp)},
                    {removal_refusal(udp_removed, "NOT_ENABLED"),
                     fmt::format("sudo firewall-cmd --permanent --remove-port={}/udp", udp)}},
                   "The firewalld rules for Tavrik have been removed.");
  }
  if (system != System::MacOs) return std::unexpected(no_tool_to_remove(tcp));
  // On macOS nothing is removed; the application firewall note comes back as success.
  return application_firewall_status();
}

}  // namespace tavrik_pal::startup

namespace tavrik_pal::privilege {

// Always fails with Unsupported, whatever arguments are given.
std::expected<void, error::PalError> relaunch_elevated(const std::vector<std::string>&) {
  return std::unexpected(error::PalError::Unsupported{
      "ask for administrative rights",
      "start Tavrik from a terminal with `sudo` if a session needs rights this one does not have. On a normal Linux "
      "desktop it does not: the X11 test extension reaches every window of the session whatever Tavrik runs as."});
}

}  // namespace tavrik_pal::privilege
