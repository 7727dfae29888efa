#pragma once
// What `tavrik host` settles before the share server starts: who may be granted what, the
// passwords of this run, the relays, where it listens, and the banner that says so.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command.hpp"
#include "options.hpp"
#include "tavrik-net/error.hpp"
#include "tavrik-net/tcp.hpp"
#include "tavrik-session/policy/policy.hpp"
#include "tavrik-session/settings.hpp"

namespace tavrik::host {

using tavrik_proto::access::Permissions;

// The permission sets of one run.
struct Grants {
  Permissions ceiling;    // the most anybody is granted
  Permissions suggested;  // what a "yes" at sign-in grants of what was asked
  Permissions yes_set;    // what --yes grants a request made during a session (within the limit)
};

// From the settings `maximum-permissions` and `default-permissions`; without input accepted,
// input and administrator are out of every set.
Grants grants_for(const tavrik_session::settings::Settings& settings, bool accept_input);

// The settings `prompt-seconds`, at least 5: a question nobody can read in time is no question.
std::uint16_t prompt_seconds_for(std::uint16_t configured);

// Relays in host:port form: the enabled saved ones (unless left out), then those of the command
// line that are not in the list yet.
std::vector<std::string> relay_list(const tavrik_session::settings::Settings& settings, const HostOptions& options);

// Eight characters of "023456789abcdefghjkmnpqrstuvwxyz", one per byte (its low five bits).
std::string one_time_text(std::span<const std::uint8_t, 8> bytes);

// The passwords and the policy of one run. Fails with the text of a refused `--password` or of
// the random source.
std::expected<tavrik_session::policy::PolicyConfig, CommandError> policy_for(
    const tavrik_session::settings::Settings& settings, const tavrik_session::settings::KnownPeers& peers,
    const HostOptions& options, std::string note);

// The address text to listen on, from `--bind`: every interface on port 7707 when it is empty,
// every interface on that port when it is a port number, the text itself when it has a colon,
// else that name on port 7707.
std::string listen_text(std::string_view bind);

// Resolves `text` and listens on the first of its addresses that can be bound; the socket and
// the address it got.
struct Listening {
  tavrik_net::tcp::Socket socket;
  tavrik_net::tcp::SocketAddress address;
};
std::expected<Listening, tavrik_net::NetError> listen_on(std::string_view text);

// Who is let in without anybody here being asked, as the banner tells it.
struct Admission {
  bool own_password = false;    // a password other than the one-time one lets a viewer in by itself
  bool known_machines = false;  // the address book may let machines in by their keys
};
Admission admission_of(const tavrik_session::policy::PolicyConfig& config);

// What the banner shows.
struct BannerFacts {
  std::string machine;
  std::string short_id;
  std::string fingerprint;
  std::string listening;
  std::vector<std::string> relays;
  std::string display_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> one_time;
  bool yes = false;
  std::vector<std::string> connect_targets;  // "{ip}:{port}" or "[{ip}]:{port}"
  std::uint16_t port = 0;
  Admission admission;  // besides the one-time password, which lets in whoever gives it
};
std::vector<std::string> banner_lines(const BannerFacts& facts);

}  // namespace tavrik::host
