/*
 * Works out, with free functions that share no state, what `tavrik connect` needs from its options
 * before it dials. Tunnel text becomes a TunnelSpec, and --expect text becomes a DeviceId. A short
 * identifier number leads to a saved machine or to the last direct address. Saved and given relays
 * merge into one ordered list, a count of seconds becomes a watch length, and two flags become
 * permissions. The parsers return the finished message on refusal, so a caller can print it as it
 * stands.
 */
#include "setup.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tavrik-base/text.hpp"
#include "format.hpp"

namespace tavrik::connect {

using tavrik_proto::access::Permissions;

namespace {

// Trims before parsing, so " 3389 " reads as 3389. An empty or non-numeric piece gives nothing.
std::optional<std::uint16_t> port_piece(std::string_view piece) {
  return tavrik_base::parse_unsigned<std::uint16_t>(tavrik_base::trim(piece));
}

std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(':');
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::expected<TunnelSpec, std::string> parse_tunnel(std::string_view spec) {
  const auto refused = [&] {
    return std::unexpected(fmt::format(
        "{} is not a port to forward. Write it as local-port:host:remote-port, such as 13389:127.0.0.1:3389, or "
        "local-port:remote-port for the other machine's own loopback.",
        format::quote(spec)));
  };
  const auto pieces = split_colons(spec);
  // A host written with colons of its own, such as "::1", makes more than three pieces and is
  // refused here.
  if (pieces.size() != 2 && pieces.size() != 3) return refused();
  const auto local = port_piece(pieces.front());
  // front() and back() are the ports whether there are two pieces or three, so only the host
  // depends on the count.
  const auto remote = port_piece(pieces.back());
  const std::string_view host = pieces.size() == 3 ? tavrik_base::trim(pieces[1]) : std::string_view("127.0.0.1");
  // A three-piece spec with an empty or blank middle, such as "1: :2", fails here on the host.
  if (!local || !remote || *remote == 0 || host.empty()) return refused();
  return TunnelSpec{std::string(host), *local, *remote};
}

std::expected<DeviceId, std::string> parse_expect(std::string_view given) {
  // A fingerprint is tried first. The short-identifier check only chooses which refusal to give,
  // since a short identifier is never accepted.
  if (auto id = DeviceId::parse_fingerprint(given)) return *id;
  if (DeviceId::parse_short_id(given)) {
    return std::unexpected(fmt::format(
        "`{}` is a short identifier, and a short identifier cannot prove which machine answered: it is twelve "
        "digits taken from a much longer fingerprint. Pass the full fingerprint, which `tavrik host` prints on the "
        "line below its identifier.",
        given));
  }
  return std::unexpected(fmt::format(
      "`{}` is neither a fingerprint nor an identifier. A fingerprint is 64 characters of hexadecimal, with or "
      "without spaces.",
      given));
}

std::optional<DeviceId> saved_machine(const tavrik_session::secrets::Secrets& secrets, std::uint64_t number) {
  // Keys that do not parse as fingerprints are skipped. A password-less match returns at once
  // rather than looking for a later entry with the same number.
  for (const auto& [key, saved] : secrets.entries) {
    const auto id = DeviceId::parse_fingerprint(key);
    if (!id || id->short_id_number() != number) continue;
    if (!saved.password) return std::nullopt;
    return *id;
  }
  return std::nullopt;
}

std::vector<std::string> relay_list(const tavrik_session::settings::Settings& settings, bool use_saved,
                                    const std::vector<std::string>& given) {
  std::vector<std::string> list;
  // Saved relays are not compared with one another, so a duplicate among them stays.
  if (use_saved) {
    for (const auto& relay : settings.relays) {
      if (relay.enabled) list.push_back(relay.dialable());
    }
  }
  for (const auto& text : given) {
    std::string relay = tavrik_session::settings::Relay::dialable(text);
    // Only given relays are checked against what is already listed, in dialable form. Saved "r1"
    // with given "r1", "r2", "r2" yields r1 and r2.
    if (std::find(list.begin(), list.end(), relay) == list.end()) list.push_back(std::move(relay));
  }
  return list;
}

std::optional<std::string> last_reached(const std::vector<tavrik_session::history::Entry>& history,
                                        std::uint64_t number) {
  // Zero-padded to twelve digits, so number 42 is looked for as "000000000042".
  const std::string wanted_digits = fmt::format("{:012}", number);
  // Walks from the back, so the last matching entry in the vector wins.
  for (auto entry = history.rbegin(); entry != history.rend(); ++entry) {
    if (entry->way != tavrik_session::history::Way::Out) continue;
    if (tavrik_base::trim(entry->address).empty()) continue;
    // A relayed session's address is the relay's: dialled as the machine, the relay would take the
    // connection and never answer the handshake. The relays are asked anyway.
    if (tavrik_session::history::relayed(*entry)) continue;
    std::string digits;
    // Keeps only the digits, so an identifier written "123 456 789 012" compares as
    // "123456789012".
    std::copy_if(entry->identifier.begin(), entry->identifier.end(), std::back_inserter(digits),
                 [](char c) { return c >= '0' && c <= '9'; });
    if (digits == wanted_digits) return entry->address;
  }
  return std::nullopt;
}

std::optional<std::chrono::steady_clock::duration> watch_for(std::uint64_t seconds) {
  using Duration = std::chrono::steady_clock::duration;
  // The largest whole number of seconds the steady clock's duration can hold. Any count below it
  // converts without overflow, which also makes the int64 cast below fit.
  constexpr auto longest =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
  if (seconds == 0 || seconds >= longest) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

Permissions wanted(bool view_only, bool tunnels) {
  if (view_only) return Permissions{Permissions::VIEW};
  // 0x1F is 0x0F with one more bit, 0x10, the one added when a port is forwarded.
  return Permissions{tunnels ? 0x1Fu : 0x0Fu};
}

}  // namespace tavrik::connect
