#pragma once
// The sign-in of one identified peer: the challenge, then its requests (known key, asking the
// person at this computer, password) until one succeeds, one fails for good or time runs out.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "context.hpp"
#include "tavrik-crypto/password.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-session/policy/peer_summary.hpp"

namespace tavrik_session::share {

// Why a peer is turned away while another session runs: only one runs at a time.
inline constexpr std::string_view busy_reason = "this computer is busy with another session";

// A peer whose key the secure handshake proved and whose Hello names that same key.
struct Identified {
  std::shared_ptr<tavrik_net::link::Link> link;
  policy::PeerSummary summary;
  tavrik_crypto::password::Binding binding{};  // the handshake hash, which password proofs are bound to
  std::uint64_t session_id = 0;
};

// The grant, or why the peer was refused (the Bye that a broken rule calls for is offered
// already; the refusal's own Bye is the caller's). `deadline` ends the sign-in, counted from the
// connection's arrival. The peer is not told of a grant yet: only the caller knows whether the
// session can start (`tell_granted`).
std::expected<Permissions, std::string> sign_in(Identified& peer, ServeContext& ctx,
                                                std::chrono::steady_clock::time_point deadline);

// Answers the peer's request with its grant.
void tell_granted(Identified& peer, Permissions grant);

}  // namespace tavrik_session::share
