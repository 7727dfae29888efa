#pragma once
// A peer that was let in: the grant is stored and announced, and the session runs until the
// link ends, the share stops or the person at this computer ends it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "context.hpp"
#include "serve_one.hpp"
#include "sign_in.hpp"
#include "tavrik-base/channel.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-session/policy/peer_summary.hpp"
#include "tavrik-session/share/granted.hpp"

namespace tavrik_session::share {

// What the session thread keeps from the grant to the end.
struct HostSession {
  ServeContext& ctx;
  std::shared_ptr<tavrik_net::link::Link> link;
  policy::PeerSummary peer;
  std::uint64_t session_id = 0;
  std::uint64_t started = 0;  // whole seconds since 1970; dates the history entry
  SessionGrant grant;
  tavrik_base::Receiver<ShareCommand> commands;  // the console's commands, for the session's input side
  // Set while the session runs; whoever sees the link end clears it.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::thread input{};  // "tavrik-share-input", joined at the end
};

// Stores and announces the grant, then runs the session to its end.
ServeResult let_in(Identified peer, Permissions grant, ServeContext& ctx);

// The session after its grant, until it ends (then `end_session`).
ServeResult run_session(HostSession& session);

// Copies the link's figures into the session counters.
void refresh_statistics(HostSession& session);

// Closes the session in its fixed order: the running flag cleared, the Bye, the command slot
// emptied, the input thread joined (so the counters hold its last counts), the counters read and
// the live flag cleared, the history line, then `Ended`.
ServeResult end_session(HostSession& session);

}  // namespace tavrik_session::share
