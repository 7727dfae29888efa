#pragma once
// The second thread of a let-in session, "tavrik-share-input": everything that comes from the
// viewer or from the console while the session thread sends the picture. Input goes to the
// injector within the grant, clipboard text both ways, chat, recording notices, requests for a
// full frame or for more permissions, file transfers and tunnels, and the console's commands.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "tavrik-base/channel.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-pal/backend.hpp"
#include "tavrik-session/policy/peer_summary.hpp"
#include "tavrik-session/policy/policy.hpp"
#include "tavrik-session/share/counters.hpp"
#include "tavrik-session/share/events.hpp"
#include "tavrik-session/share/granted.hpp"

namespace tavrik_session::share {

// Everything the session thread moves into the input thread.
struct InputArgs {
  std::shared_ptr<tavrik_net::link::Link> link;
  // The loop runs while it is set; the loop clears it when the link ends.
  std::shared_ptr<std::atomic<bool>> running;
  SessionGrant grant;
  policy::Policy policy;
  policy::PeerSummary peer;
  std::shared_ptr<ShareCounters> counters;
  tavrik_base::Sender<ShareEvent> events;
  bool trace = false;  // one console line per injected input message
  std::filesystem::path downloads;
  bool share_clipboard = true;
  tavrik_base::Receiver<ShareCommand> commands;
  std::shared_ptr<const tavrik_pal::PlatformBackend> backend;  // none: the platform's default
  std::chrono::nanoseconds turn{std::chrono::milliseconds(50)};  // the longest wait for the link
  std::chrono::nanoseconds prompt_minimum{std::chrono::seconds(15)};
  std::function<bool()> administrator;
};

// The whole body of the input thread; returns once the running flag is clear or the link ended,
// with everything the viewer held released.
void input_loop(InputArgs args);

}  // namespace tavrik_session::share
