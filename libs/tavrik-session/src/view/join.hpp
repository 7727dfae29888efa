#pragma once
// From a connection to a link with a machine whose identity is settled: the secure handshake as
// the initiator, the link's opening, the checks that the machine is the one its key says and the
// one that was asked for, and the owner told who answered.

#include <expected>
#include <string>
#include <variant>

#include "interruptible.hpp"
#include "shared.hpp"
#include "tavrik-crypto/password.hpp"
#include "tavrik-net/secure_transport.hpp"
#include "tavrik-session/policy/peer_summary.hpp"
#include "tavrik-session/view/client.hpp"

namespace tavrik_session::view {

// What the secure handshake needs, copied out of the options so that a dial thread, which may
// outlive them, can run it.
struct HandshakeSettings {
  tavrik_net::secure::SecureOptions secure;
  Duration slice;  // how often a waiting read looks whether to give up
};
HandshakeSettings handshake_settings(const ViewOptions& options);

// A connection whose secure handshake has finished.
struct Secured {
  tavrik_net::secure::SecureTransport transport;
  std::string address;  // the peer's address on the connection beneath
  tavrik_net::transport::Route route;
  CancelWatch watch;  // its reads give up when the watch fires, until the link is open
};

// The secure handshake as the initiator, its reads given up once `watch` fires.
std::expected<Secured, tavrik_net::NetError> secure_handshake(TransportBox transport,
                                                              const HandshakeSettings& settings, CancelWatch watch);

// A secure handshake's failure other than a time-out, as the viewer says it: a connection the
// machine closed or reset says that the machine may be busy (a crowded host closes some).
std::string handshake_error_text(const tavrik_net::NetError& error);

// A wait as a person reads it: "10 s", "0.3 s".
std::string seconds_text(Duration wait);

// What the dial gives: a connection, or one whose secure handshake it ran already.
using Reached = std::variant<TransportBox, Secured>;

struct Joined {
  SessionLink link;
  policy::PeerSummary peer;
  tavrik_crypto::password::Binding binding;  // the handshake hash password proofs are bound to
};

// On success the owner has been sent Secured and the link is in the link slot.
std::expected<Joined, Failure> join(Reached reached, const ViewOptions& options, ViewShared& shared,
                                    const Outbox& outbox);

}  // namespace tavrik_session::view
