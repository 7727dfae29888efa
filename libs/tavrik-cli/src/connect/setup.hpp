#pragma once
// What `tavrik connect` works out before it dials: the forwarded ports, the expected machine, the
// saved entry, the relays to ask, the address to try first and the permissions to ask for.
// Kept apart from the command so each rule can be checked on its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-crypto/identity.hpp"
#include "tavrik-proto/access.hpp"
#include "tavrik-session/history.hpp"
#include "tavrik-session/secrets.hpp"
#include "tavrik-session/settings.hpp"
#include "tavrik-session/view/options.hpp"

namespace tavrik::connect {

using tavrik_crypto::identity::DeviceId;
using tavrik_session::view::TunnelSpec;

// "local-port:host:remote-port" or "local-port:remote-port" (host 127.0.0.1). Pieces are
// trimmed; a remote port of 0 is refused, a local port of 0 (the system picks one) is not.
// The error is the whole message, with the tunnel text quoted as typed.
std::expected<TunnelSpec, std::string> parse_tunnel(std::string_view spec);

// `--expect`: a full fingerprint, or the message that says why the text is not one.
std::expected<DeviceId, std::string> parse_expect(std::string_view given);

// The saved entry's machine when the typed address is a short identifier: the first saved entry
// (in fingerprint order) whose short identifier is `number` ends the search, and gives its
// machine only when it holds a password.
std::optional<DeviceId> saved_machine(const tavrik_session::secrets::Secrets& secrets, std::uint64_t number);

// The relays to ask, in order: the enabled saved ones (unless switched off), then those given,
// each in its dialable form and once.
std::vector<std::string> relay_list(const tavrik_session::settings::Settings& settings, bool use_saved,
                                    const std::vector<std::string>& given);

// The address where the machine numbered `number` was last reached directly by this one: the
// newest outgoing history entry with an address, not carried by a relay, whose identifier's
// digits are exactly that number's twelve digits.
std::optional<std::string> last_reached(const std::vector<tavrik_session::history::Entry>& history,
                                        std::uint64_t number);

// How long to watch a session once it is let in, for --seconds: none for 0 (until the session
// ends), and none for a length the clock cannot count to.
std::optional<std::chrono::steady_clock::duration> watch_for(std::uint64_t seconds);

// What to ask the host for: watching only, else view, input, clipboard and files, plus tunnels
// when a port is forwarded.
tavrik_proto::access::Permissions wanted(bool view_only, bool tunnels);

}  // namespace tavrik::connect
