#pragma once
// A peer that was let in: the grant is stored and announced, and the session runs until the
// link ends, the share stops or the person at this computer ends it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "context.hpp"
#include "picture_loop.hpp"
#include "sign_in.hpp"
#include "tavrik-base/alternatives.hpp"
#include "tavrik-base/channel.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-session/policy/peer_summary.hpp"
#include "tavrik-session/recording/recorder.hpp"
#include "tavrik-session/share/granted.hpp"

namespace tavrik_session::share {

struct ServeResult : tavrik_base::Alternatives<ServeResult> {
  // The peer's session has run to its end.
  struct LetIn {};
  // The session could not start (its input thread, say); the peer was told.
  struct Error {
    std::string text;
  };

  using Value = std::variant<LetIn, Error>;
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, ServeResult> && std::is_constructible_v<Value, Kind &&>)
  ServeResult(Kind&& kind) : value(std::forward<Kind>(kind)) {}
};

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
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::optional<recording::Recorder> recorder{};  // present while this session is recorded
  Picture picture{};                              // the capture and whether the screen can be captured
};

// Starts the session of a peer that signed in, on the server thread: its grant is told to the
// peer, stored and announced, the session's cells are made its own, and the session runs to its
// end.
ServeResult let_in(Identified peer, Permissions grant, ServeContext& ctx);

// The session after its grant: the displays announced, the input thread started, recording begun
// when asked, then the picture loop until the session ends (then `end_session`).
ServeResult run_session(HostSession& session);

// Whole seconds from `unix_seconds` to now; 0 when that would be negative.
std::uint64_t seconds_since(std::uint64_t unix_seconds);

// Copies the link's figures into the session counters.
void refresh_statistics(HostSession& session);

// Closes the session in its fixed order: the recording finished, capture stopped, the running flag
// cleared, the Bye, the command slot emptied, the input thread joined (so the counters hold its
// last counts), the counters read and the live flag cleared, the history line, then `Ended`.
ServeResult end_session(HostSession& session);

}  // namespace tavrik_session::share
