/*
 * Turns a fresh transport into an identified peer. First the secure handshake runs, then the host
 * link is opened over it, and finally the identifier the peer announced is checked against its
 * proven key. Both handshakes draw on one deadline through `left_until`. A failure at any stage
 * returns its text instead of an `Identified`.
 */
#include "identify.hpp"

#include <fmt/format.h>

#include "tavrik-net/secure_transport.hpp"

namespace tavrik_session::share {
namespace {

namespace link = tavrik_net::link;
namespace secure = tavrik_net::secure;
using link::ByeReason;

using Clock = std::chrono::steady_clock;

// What is left until `deadline`; nothing left is a wait of zero, which the handshakes answer
// with "timed out" as for any other wait that ran out.
Duration left_until(Clock::time_point deadline) {
  const auto now = Clock::now();
  // Example: with the deadline 4s ahead this gives 4s; once it has passed, it gives zero.
  return deadline > now ? Duration(deadline - now) : Duration::zero();
}

}  // namespace

std::expected<Identified, std::string> identify(std::unique_ptr<tavrik_net::transport::Transport> transport,
                                                const std::string& address, const ServeContext& ctx,
                                                Clock::time_point deadline, const std::function<void()>& secured_now) {
  const auto& options = ctx.options;
  // The secure handshake gets whatever time remains of the deadline when it starts.
  auto secured = secure::SecureTransport::establish(
      std::move(transport),
      secure::SecureOptions{left_until(deadline), options.identity, secure::role_host, std::nullopt});
  if (!secured) return std::unexpected(secured.error().text());
  // The callback runs only after the secure handshake has succeeded.
  secured_now();

  policy::PeerSummary summary;
  summary.address = address;
  summary.words = secured->short_authentication_string();
  summary.path = tavrik_net::transport::path_text(secured->facts().route);
  Identified peer;
  // The binding is the secure handshake's hash, and every connection gets a new session id.
  peer.binding = secured->handshake_hash();
  peer.session_id = link::new_session_id();

  link::LinkOptions link_options;
  link_options.name = options.policy.note();
  link_options.device_id = options.identity->device_id;
  // The link advertises input capability only when the policy's ceiling includes INPUT.
  link_options.capabilities = link::host_capabilities(options.policy.ceiling().has(Permissions::INPUT));
  link_options.role = link::Role::Host;
  // The link handshake gets what the secure handshake left: with a 10s budget and 3s spent
  // securing, about 7s.
  link_options.handshake_timeout = left_until(deadline);
  link_options.keepalive = options.tuning.keepalive;
  link_options.idle_timeout = options.tuning.idle_timeout;
  link_options.session_id = peer.session_id;
  auto opened = link::Link::open(std::move(*secured), link_options);
  if (!opened) return std::unexpected(opened.error().text());
  peer.link = std::move(*opened);

  const auto& established = peer.link->established();
  if (!established.identifier_matches()) {
    // The peer is told why it was refused before the link is dropped.
    peer.link->shutdown(ByeReason::ProtocolError, "the identifier you sent is not the one your key produces");
    return std::unexpected(
        fmt::format("{} presented an identifier that does not match its key, so it was refused", address));
  }

  // Trust rests on the proven key alone.
  summary.device_id = *peer.link->peer_id();
  // The short id and fingerprint are derived from the proven device id, never from anything the
  // peer announced.
  summary.short_id = summary.device_id.short_id();
  summary.fingerprint = summary.device_id.fingerprint();
  summary.name = established.peer_name;
  // Known and verified are the same value: whether the policy holds a grant for this device.
  summary.known = summary.verified = options.policy.known_grant(summary.device_id).has_value();
  peer.summary = std::move(summary);
  return peer;
}

}  // namespace tavrik_session::share
