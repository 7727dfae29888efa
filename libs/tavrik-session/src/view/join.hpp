#pragma once
// From a connection to a link with a machine whose identity is settled: the secure handshake as
// the initiator, the link's opening, the checks that the machine is the one its key says and the
// one that was asked for, and the owner told who answered.

#include <expected>

#include "shared.hpp"
#include "tavrik-crypto/password.hpp"
#include "tavrik-session/policy/peer_summary.hpp"
#include "tavrik-session/view/client.hpp"

namespace tavrik_session::view {

struct Joined {
  SessionLink link;
  policy::PeerSummary peer;
  tavrik_crypto::password::Binding binding;  // the handshake hash password proofs are bound to
};

// On success the owner has been sent Secured and the link is in the link slot.
std::expected<Joined, Failure> join(TransportBox transport, const ViewOptions& options, ViewShared& shared,
                                    const Outbox& outbox);

}  // namespace tavrik_session::view
