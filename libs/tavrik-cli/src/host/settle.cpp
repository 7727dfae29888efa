/*
 * Settles everything a host run needs before the server starts. policy_for starts from the saved
 * settings and lets `--password` replace the saved verifier. It then decides whether viewers get
 * in unattended, and fixes one salt for the run. Next it draws a one-time password when one is
 * wanted. Finally it takes its permission sets from grants_for and the prompt time from
 * prompt_seconds_for. admission_of reads the finished config back for the banner. relay_list and
 * listen_text turn options and settings into relay and listen addresses.
 */
#include "settle.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tavrik-base/text.hpp"
#include "tavrik-crypto/random.hpp"

namespace tavrik::host {
namespace {

namespace settings = tavrik_session::settings;
namespace password = tavrik_crypto::password;

constexpr Permissions kEveryPermission{Permissions::ALL};
constexpr Permissions kWithoutInput{Permissions::ALL & ~(Permissions::INPUT | Permissions::ADMINISTRATOR)};
// Thirty-two characters, so the low five bits of a byte choose exactly one.
constexpr std::string_view kAlphabet = "023456789abcdefghjkmnpqrstuvwxyz";

std::unexpected<CommandError> crypto_failure(const tavrik_crypto::CryptoError& error) {
  return std::unexpected(CommandError{error.text()});
}

}  // namespace

Grants grants_for(const settings::Settings& settings, bool accept_input) {
  const Permissions mask = accept_input ? kEveryPermission : kWithoutInput;
  // Both masks lie within every permission there is, so bits this build does not know go too.
  const Permissions ceiling = settings.maximum_permissions & mask;
  // suggested is cut by the ceiling, so it never exceeds it. yes_set is cut only by the input
  // mask, not by the saved maximum.
  return Grants{ceiling, ceiling & settings.default_permissions, settings.default_permissions & mask};
}

// Example: 0 through 5 give 5; 6 and above stay as configured.
std::uint16_t prompt_seconds_for(std::uint16_t configured) { return configured < 6 ? 5 : configured; }

std::vector<std::string> relay_list(const settings::Settings& settings, const HostOptions& options) {
  std::vector<std::string> list;
  if (options.use_saved_relays) {
    for (const auto& relay : settings.relays) {
      if (relay.enabled) list.push_back(relay.dialable());
    }
  }
  for (const auto& given : options.relays) {
    std::string relay = settings::Relay::dialable(given);
    // Command-line relays are compared after dialable() turns them into host:port form. A repeat
    // of a saved relay, or of an earlier given one, is dropped. Saved relays are not checked
    // against each other.
    if (std::find(list.begin(), list.end(), relay) == list.end()) list.push_back(std::move(relay));
  }
  return list;
}

std::string one_time_text(std::span<const std::uint8_t, 8> bytes) {
  std::string text;
  // Example: byte 65 & 31 is 1, giving '2'.
  for (std::uint8_t b : bytes) text.push_back(kAlphabet[b & 31]);
  return text;
}

std::expected<tavrik_session::policy::PolicyConfig, CommandError> policy_for(const settings::Settings& settings,
                                                                            const settings::KnownPeers& peers,
                                                                            const HostOptions& options,
                                                                            std::string note) {
  tavrik_session::policy::PolicyConfig config;
  config.note = std::move(note);

  // A password given for this run stands in for the saved one and needs nobody's "yes".
  bool one_time_wanted = settings.one_time_password;
  bool unattended = settings.unattended;
  config.permanent = settings.password_verifier;
  if (options.password) {
    auto verifier = password::PasswordVerifier::create(*options.password);
    if (!verifier) return crypto_failure(verifier.error());
    config.permanent = std::move(*verifier);
    unattended = true;
    one_time_wanted = false;
  }
  // With --yes, a permanent verifier makes the run unattended; without one, unattended follows
  // whether a one-time password is wanted. Without --yes, the settings decide, unless --password
  // forced unattended on.
  config.unattended = options.yes ? (config.permanent ? true : one_time_wanted) : unattended;
  config.known_peers = peers;

  // One salt for every verifier of the run, so a single challenge serves whichever password the
  // viewer knows.
  if (config.permanent) {
    config.salt = config.permanent->salt;
  } else if (auto drawn = tavrik_crypto::random_bytes(config.salt); !drawn) {
    return crypto_failure(drawn.error());
  }

  if (one_time_wanted) {
    std::array<std::uint8_t, 8> bytes{};
    if (auto drawn = tavrik_crypto::random_bytes(bytes); !drawn) return crypto_failure(drawn.error());
    std::string text = one_time_text(bytes);
    auto verifier = password::PasswordVerifier::with_salt(text, config.salt);
    // This failure gives the library's fixed text, not the verifier's own error.
    if (!verifier) return std::unexpected(CommandError{std::string(password::not_processed_text)});
    config.one_time = tavrik_session::policy::OneTimePassword{std::move(text), std::move(*verifier)};
  }

  const Grants grants = grants_for(settings, options.accept_input);
  config.ceiling = grants.ceiling;
  config.suggested = grants.suggested;
  config.max_attempts = settings.max_attempts;
  config.prompt_seconds = prompt_seconds_for(settings.prompt_seconds);
  config.ask = !options.yes;
  return config;
}

Admission admission_of(const tavrik_session::policy::PolicyConfig& config) {
  // own_password needs both a permanent verifier and unattended admission. A password that still
  // waits for a "yes" does not count.
  return Admission{config.permanent.has_value() && config.unattended, !config.known_peers.empty()};
}

std::string listen_text(std::string_view bind) {
  const std::string_view text = tavrik_base::trim(bind);
  if (text.empty()) return fmt::format("0.0.0.0:{}", tavrik_net::tcp::default_port);
  if (auto port = tavrik_base::parse_unsigned<std::uint16_t>(text)) return fmt::format("0.0.0.0:{}", *port);
  if (text.find(':') != std::string_view::npos) return std::string(text);
  return fmt::format("{}:{}", text, tavrik_net::tcp::default_port);
}

}  // namespace tavrik::host
