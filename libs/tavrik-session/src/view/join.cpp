#include "join.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "farewell.hpp"
#include "interruptible.hpp"
#include "tavrik-net/secure_transport.hpp"
#include "tavrik-session/identity.hpp"

namespace tavrik_session::view {
namespace {

namespace link = tavrik_net::link;
namespace secure = tavrik_net::secure;
using link::ByeReason;

std::string grouped(std::uint64_t short_id_number) {
  const std::string digits = fmt::format("{:012}", short_id_number);
  return fmt::format("{} {} {}", digits.substr(0, 4), digits.substr(4, 4), digits.substr(8, 4));
}

// A wait as a person reads it: "10 s", "0.3 s".
std::string seconds_text(Duration wait) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  if (millis % 1000 == 0) return fmt::format("{} s", millis / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(millis) / 1000.0);
}

link::LinkOptions link_options(const ViewOptions& options) {
  link::LinkOptions o;
  o.name = identity::machine_name();
  o.device_id = options.identity->device_id;
  o.capabilities = link::viewer_capabilities;
  o.role = link::Role::Client;
  o.handshake_timeout = options.tuning.link_handshake;
  o.keepalive = options.tuning.keepalive;
  o.idle_timeout = options.tuning.idle_timeout;
  o.session_id = 0;
  o.allow_cleartext = false;
  return o;
}

}  // namespace

std::expected<Joined, Failure> join(TransportBox transport, const ViewOptions& options, ViewShared& shared,
                                    const Outbox& outbox) {
  const std::string address = transport->peer();
  const auto route = transport->facts().route;
  auto fail = [&](std::string text) { return std::unexpected(Failure{std::move(text), shared.is_cancelled()}); };

  CancelWatch watch{shared.cancelled};
  const Duration handshake = std::max(options.connect_timeout, options.tuning.handshake_floor);
  auto secured = secure::SecureTransport::establish(
      interruptible(std::move(transport), watch, options.tuning.turn),
      secure::SecureOptions{handshake, options.identity, secure::role_connecting, options.expect});
  if (!secured) {
    // Something took the connection and then said nothing: "timed out" alone does not say that the
    // connection itself was made. A relayed connection's address is the relay's, not the machine's.
    if (secured.error().timed_out_kind()) {
      const bool relayed = route == tavrik_net::transport::Route::RelayServer ||
                           route == tavrik_net::transport::Route::RelayNode;
      if (relayed) {
        return fail(fmt::format("the relay at {} joined the connection, but the machine behind it never completed "
                                "the secure handshake within {}.",
                                address, seconds_text(handshake)));
      }
      return fail(fmt::format("the machine at {} accepted the connection but never completed the secure handshake "
                              "within {}. What listens there may not be Tavrik sharing its screen, or it may be "
                              "too loaded to answer.",
                              address, seconds_text(handshake)));
    }
    return fail(secured.error().text());
  }
  const auto proven = secured->peer_id();
  const auto binding = secured->handshake_hash();
  const auto words = secured->short_authentication_string();

  auto releases = std::make_shared<ReleaseTally>();
  auto opened = link::Link::open(watch_releases(std::move(*secured), releases), link_options(options));
  watch.armed->store(false);
  if (!opened) {
    if (opened.error().timed_out_kind()) {
      return fail(fmt::format("connected to {} but the session could not start: the other machine did not answer "
                              "within {}",
                              address, seconds_text(options.tuning.link_handshake)));
    }
    return fail(fmt::format("connected to {} but the session could not start: {}", address, opened.error()));
  }
  auto& session_link = *opened;

  // Trust rests on the key the handshake proved, never on what the Hello claims. The link runs
  // over the release watch rather than the secure transport itself, so it does not know the
  // proven key: the Hello is held against it here.
  const auto& established = session_link->established();
  if (established.peer_device_id != proven.bytes) {
    say_goodbye(*session_link, ByeReason::ProtocolError, "the identifier you sent is not the one your key produces",
                options.tuning.farewell);
    return fail(fmt::format("{} sent an identifier that does not match its key. Something is wrong at the other end, "
                            "or something is impersonating it.",
                            address));
  }
  // Anybody can sign in to a relay under any twelve digits: the machine asked for is the one
  // whose key gives them.
  if (options.target && proven.short_id_number() != *options.target) {
    say_goodbye(*session_link, ByeReason::Refused, "you are not the machine this viewer asked for",
                options.tuning.farewell);
    return fail(fmt::format("the machine that answered is {}, not {}, so it was not trusted with this session. "
                            "Another machine may be using those digits at the relay.",
                            proven.short_id(), grouped(*options.target)));
  }

  policy::PeerSummary peer;
  peer.short_id = proven.short_id();
  peer.fingerprint = proven.fingerprint();
  peer.name = established.peer_name;
  peer.address = address;
  peer.path = tavrik_net::transport::path_text(route);
  peer.words = words;
  peer.device_id = proven;
  peer.known = peer.verified = options.expect && *options.expect == proven;

  outbox.send(ViewEvent::Secured{peer});
  SessionLink joined{std::move(session_link), std::move(releases)};
  shared.set_link(joined);
  return Joined{std::move(joined), std::move(peer), binding};
}

}  // namespace tavrik_session::view
