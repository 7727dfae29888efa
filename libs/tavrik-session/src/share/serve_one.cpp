/*
 * Takes one connected transport through a secure handshake, opens a host link on it and checks
 * that the peer's identifier matches its proven key, building the summary the console and policy
 * see. It then asks sign_in whether to admit the peer and hands an admitted peer to let_in.
 * Failures before the peer is known come back as error text. A refusal first closes the link with
 * its reason, then tells the console.
 */
#include "serve_one.hpp"

#include <fmt/format.h>

#include "session.hpp"
#include "sign_in.hpp"
#include "tavrik-net/secure_transport.hpp"

namespace tavrik_session::share {
namespace {

namespace link = tavrik_net::link;
namespace secure = tavrik_net::secure;
using link::ByeReason;

// Everything that fails before the peer is known is an error text; the server reports it.
std::expected<Identified, std::string> identify(std::unique_ptr<tavrik_net::transport::Transport> transport,
                                                const std::string& address, ServeContext& ctx) {
  const auto& options = ctx.options;
  // The same handshake timeout bounds both the secure handshake here and the link's own handshake
  // below.
  auto secured = secure::SecureTransport::establish(
      std::move(transport), secure::SecureOptions{options.handshake, options.identity, secure::role_host, std::nullopt});
  if (!secured) return std::unexpected(secured.error().text());

  policy::PeerSummary summary;
  summary.address = address;
  summary.words = secured->short_authentication_string();
  summary.path = tavrik_net::transport::path_text(secured->facts().route);
  Identified peer;
  // The handshake hash is kept with the peer as its binding to this secured connection.
  peer.binding = secured->handshake_hash();
  // A fresh session id for each connection, given to the link below so the two agree on it.
  peer.session_id = link::new_session_id();

  link::LinkOptions link_options;
  link_options.name = options.policy.note();
  link_options.device_id = options.identity->device_id;
  // The link offers input only when the policy's ceiling includes INPUT.
  link_options.capabilities = link::host_capabilities(options.policy.ceiling().has(Permissions::INPUT));
  link_options.role = link::Role::Host;
  link_options.handshake_timeout = options.handshake;
  link_options.keepalive = options.tuning.keepalive;
  link_options.idle_timeout = options.tuning.idle_timeout;
  link_options.session_id = peer.session_id;
  auto opened = link::Link::open(std::move(*secured), link_options);
  if (!opened) return std::unexpected(opened.error().text());
  peer.link = std::move(*opened);

  const auto& established = peer.link->established();
  // The link is shut with a protocol error before returning, so the peer hears why; the server
  // only gets the text.
  if (!established.identifier_matches()) {
    peer.link->shutdown(ByeReason::ProtocolError, "the identifier you sent is not the one your key produces");
    return std::unexpected(
        fmt::format("{} presented an identifier that does not match its key, so it was refused", address));
  }

  // Trust rests on the proven key alone.
  summary.device_id = *peer.link->peer_id();
  summary.short_id = summary.device_id.short_id();
  summary.fingerprint = summary.device_id.fingerprint();
  summary.name = established.peer_name;
  // Both flags follow from whether the policy already holds a grant for this device id, so a key
  // never seen before leaves both false.
  summary.known = summary.verified = options.policy.known_grant(summary.device_id).has_value();
  peer.summary = std::move(summary);
  return peer;
}

}  // namespace

ServeResult serve_one(std::unique_ptr<tavrik_net::transport::Transport> transport, ServeContext& ctx) {
  // The address is read before the transport is moved into identify.
  const std::string address = transport->peer();
  auto peer = identify(std::move(transport), address, ctx);
  if (!peer) return ServeResult::Error{std::move(peer.error())};

  auto grant = sign_in(*peer, ctx);
  if (!grant) {
    // The peer is told of the refusal before the console hears of it.
    peer->link->shutdown(ByeReason::Refused, grant.error());
    ctx.tell(ShareEvent::Refused{address, std::move(grant.error()), peer->summary});
    return ServeResult::Refused{};
  }
  return let_in(std::move(*peer), *grant, ctx);
}

}  // namespace tavrik_session::share
