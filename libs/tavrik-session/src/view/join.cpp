/*
 * Turns what the dial reached into a session link with a machine whose identity is settled. A bare
 * connection first gets the secure handshake here, through an interruptible transport watched by
 * the owner's cancel flag; one the dial already secured skips it. The link then opens over a
 * release watch, the reads stop being interruptible, and the Hello's identifier and the proven
 * key's short id are held against the key and the asked target, a mismatch ending the link with a
 * goodbye. Only then is the owner sent Secured and the link put in the shared slot.
 */
#include "join.hpp"

#include <algorithm>
#include <cerrno>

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

// Pads to twelve digits and cuts them into three groups of four: 42 becomes "0000 0000 0042".
std::string grouped(std::uint64_t short_id_number) {
  const std::string digits = fmt::format("{:012}", short_id_number);
  return fmt::format("{} {} {}", digits.substr(0, 4), digits.substr(4, 4), digits.substr(8, 4));
}

// The viewer always opens as the client with cleartext refused; its name is this machine's and its
// waits come from the tuning.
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

// A host with more connections signing in than it takes closes some as they come, or part-way
// through the handshakes: to the viewer that reads like a network fault unless it is said.
constexpr std::string_view maybe_busy = "The machine may be busy with other connections; try again in a moment.";

// The link closed by the other end, a reset or a broken pipe count as the peer closing; time-outs
// and other I/O errors do not.
bool closed_by_peer(const tavrik_net::NetError& error) {
  const auto* io = error.get<tavrik_net::NetError::Io>();
  return error.is<tavrik_net::NetError::LinkClosed>() || (io && (io->os.code == ECONNRESET || io->os.code == EPIPE));
}

// Something took the connection and then said nothing: "timed out" alone does not say that the
// connection itself was made. A relayed connection's address is the relay's, not the machine's.
std::string handshake_failure(const tavrik_net::NetError& error, const std::string& address,
                              tavrik_net::transport::Route route, Duration allowed) {
  // Only a time-out gets the longer sentence that says the connection itself was made.
  if (!error.timed_out_kind()) return handshake_error_text(error);
  const bool relayed =
      route == tavrik_net::transport::Route::RelayServer || route == tavrik_net::transport::Route::RelayNode;
  if (relayed) {
    return fmt::format("the relay at {} joined the connection, but the machine behind it never completed the secure "
                       "handshake within {}.",
                       address, seconds_text(allowed));
  }
  return fmt::format("the machine at {} accepted the connection but never completed the secure handshake within {}. "
                     "What listens there may not be Tavrik sharing its screen, or it may be too loaded to answer.",
                     address, seconds_text(allowed));
}

}  // namespace

std::string handshake_error_text(const tavrik_net::NetError& error) {
  if (closed_by_peer(error)) return fmt::format("{}. {}", error.text(), maybe_busy);
  return error.text();
}

HandshakeSettings handshake_settings(const ViewOptions& options) {
  // The handshake gets the longer of the connect time-out and the tuning's floor: a 2 s connect
  // time-out with a 5 s floor still allows 5 s. The turn becomes the slice between looks at the
  // cancel watch.
  const Duration allowed = std::max(options.connect_timeout, options.tuning.handshake_floor);
  return HandshakeSettings{secure::SecureOptions{allowed, options.identity, secure::role_connecting, options.expect},
                           options.tuning.turn};
}

std::expected<Secured, tavrik_net::NetError> secure_handshake(TransportBox transport, const HandshakeSettings& settings,
                                                              CancelWatch watch) {
  // Address and route are read before the transport moves into the wrapper, after which the box no
  // longer holds it.
  std::string address = transport->peer();
  const auto route = transport->facts().route;
  auto secured = secure::SecureTransport::establish(interruptible(std::move(transport), watch, settings.slice),
                                                    settings.secure);
  if (!secured) return std::unexpected(std::move(secured.error()));
  // The watch travels with the connection so that join can clear `armed` once the link is open.
  return Secured{std::move(*secured), std::move(address), route, std::move(watch)};
}

std::string seconds_text(Duration wait) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  // Whole seconds print without a decimal: 10 000 ms gives "10 s", 2 500 ms gives "2.5 s".
  // Anything under a millisecond is dropped by the cast.
  if (millis % 1000 == 0) return fmt::format("{} s", millis / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(millis) / 1000.0);
}

std::expected<Joined, Failure> join(Reached reached, const ViewOptions& options, ViewShared& shared,
                                    const Outbox& outbox) {
  // Each failure carries whether the owner had cancelled by the time it was made.
  auto fail = [&](std::string text) { return std::unexpected(Failure{std::move(text), shared.is_cancelled()}); };

  // Only a bare connection is secured here, watched by the owner's cancel flag alone.
  if (auto* transport = std::get_if<TransportBox>(&reached)) {
    const std::string address = (*transport)->peer();
    const auto route = (*transport)->facts().route;
    const auto settings = handshake_settings(options);
    auto secured = secure_handshake(std::move(*transport), settings, CancelWatch{shared.cancelled, nullptr});
    // The wait quoted is the one the handshake actually had, after the floor was applied.
    if (!secured) return fail(handshake_failure(secured.error(), address, route, settings.secure.handshake_timeout));
    reached = std::move(*secured);
  }
  auto& secured = std::get<Secured>(reached);
  const std::string& address = secured.address;
  const auto route = secured.route;
  // The proven key, handshake hash and words are taken now, before the transport moves into the
  // link, which keeps none of them.
  const auto proven = secured.transport.peer_id();
  const auto binding = secured.transport.handshake_hash();
  const auto words = secured.transport.short_authentication_string();

  auto releases = std::make_shared<ReleaseTally>();
  auto opened = link::Link::open(watch_releases(std::move(secured.transport), releases), link_options(options));
  // Cleared whether or not the link opened: from here a cancel no longer breaks a read but leaves
  // the link to end in order.
  secured.watch.armed->store(false);
  if (!opened) {
    // A silent peer, a peer that closed (with the busy hint), or the link's own error each get
    // their own sentence.
    if (opened.error().timed_out_kind()) {
      return fail(fmt::format("connected to {} but the session could not start: the other machine did not answer "
                              "within {}",
                              address, seconds_text(options.tuning.link_handshake)));
    }
    if (closed_by_peer(opened.error())) {
      return fail(fmt::format("connected to {} but the session could not start: {}. {}", address, opened.error(),
                              maybe_busy));
    }
    return fail(fmt::format("connected to {} but the session could not start: {}", address, opened.error()));
  }
  auto& session_link = *opened;

  // Trust rests on the key the handshake proved, never on what the Hello claims. The link runs
  // over the release watch rather than the secure transport itself, so it does not know the
  // proven key: the Hello is held against it here.
  const auto& established = session_link->established();
  // Compared byte for byte with the key the handshake proved; the goodbye goes out before the
  // failure so the other machine hears why.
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
    // A Refused goodbye, waiting at most one farewell for room in the queue, before the failure is
    // returned.
    say_goodbye(*session_link, ByeReason::Refused, "you are not the machine this viewer asked for",
                options.tuning.farewell);
    // Names the machine that answered by its proven short id and the one asked for in `grouped`
    // form.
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
  // Known and verified only when the options expected a key and it is the one proven; with no
  // expectation both stay false.
  peer.known = peer.verified = options.expect && *options.expect == proven;

  // The owner hears who answered before the link is stored in the shared slot and returned.
  outbox.send(ViewEvent::Secured{peer});
  SessionLink joined{std::move(session_link), std::move(releases)};
  shared.set_link(joined);
  return Joined{std::move(joined), std::move(peer), binding};
}

}  // namespace tavrik_session::view
