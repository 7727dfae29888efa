#include <fmt/format.h>

#include "session.hpp"
#include "tavrik-session/history.hpp"

namespace tavrik_session::share {

std::uint64_t seconds_since(std::uint64_t unix_seconds) {
  const std::uint64_t now = history::Entry::now();
  return now > unix_seconds ? now - unix_seconds : 0;
}

ServeResult end_session(HostSession& session) {
  auto& ctx = session.ctx;
  auto& shared = *ctx.shared;
  // The recording's last records are written out now, so that a failure there is heard of.
  if (session.recorder) {
    if (auto finished = session.recorder->finish(); !finished) {
      ctx.tell(ShareEvent::Info{fmt::format("the recording stopped: {}", finished.error())});
    }
    session.recorder.reset();
  }
  session.picture.pipeline.reset();  // stops the capture thread
  session.running->store(false);
  // No effect when a Bye was offered already (the peer's end, or the person here ending it).
  session.link->shutdown(tavrik_net::link::ByeReason::Closed, kHostEnded);
  // The console's next command finds nobody connected, and its next stop no session to end.
  shared.commands.empty();
  shared.session_link.empty();
  if (session.input.joinable()) session.input.join();

  const CounterValues counters = shared.counters.values();
  shared.counters.live.store(false);

  if (ctx.options.history) {
    history::Entry entry{session.started,
                         history::Way::In,
                         session.peer.short_id,
                         session.peer.name,
                         session.peer.address,
                         session.peer.path,
                         seconds_since(session.started),
                         session.grant.current(),
                         history::Ending::Ended,
                         {}};
    if (auto written = history::append(*ctx.options.history, entry); !written) {
      ctx.tell(ShareEvent::Info{fmt::format("the history was not written: {}", written.error().text())});
    }
  }
  ctx.session_over();
  ctx.tell(ShareEvent::Ended{std::nullopt, counters});
  return ServeResult::LetIn{};
}

}  // namespace tavrik_session::share
