#pragma once
// The picture road of a let-in session: capture the shared display, encode what changed, pace
// it to what the link manages, record it when asked, and queue it for the viewer. Capture that
// cannot start or stops never ends the session: it is tried again every few seconds while
// everything else goes on.

#include <chrono>
#include <optional>
#include <string>

#include "context.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-pal/pipeline.hpp"

namespace tavrik_session::share {

struct HostSession;

// Whether the screen can be captured now, and the capture that runs while it can.
struct Picture {
  using Clock = std::chrono::steady_clock;

  std::optional<std::string> lost_reason;  // why the screen cannot be captured; nothing while it can
  Clock::time_point retry_at{};            // capture is not tried again before this
  std::optional<tavrik_pal::pipeline::CapturePipeline> pipeline;

  // Capture could not start or stopped: the capture thread is stopped and the next try put off by
  // `retry`. The viewer and the console hear of it once per loss; a later reason is dropped.
  void lost(std::string reason, std::chrono::nanoseconds retry, tavrik_net::link::Link& link,
            const ServeContext& ctx);
};

// Runs the picture loop on the session thread until the session must end. When the person at this
// computer ended it, the peer has been told so already.
void run_picture_loop(HostSession& session);

}  // namespace tavrik_session::share
