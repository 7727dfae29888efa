#include "session.hpp"

#include <fmt/format.h>

#include "input_loop.hpp"
#include "tavrik-base/thread.hpp"
#include "tavrik-session/identity.hpp"

namespace tavrik_session::share {
namespace {

namespace link = tavrik_net::link;
using link::Control;

Control::Displays displays_of(const SharedDisplay& d) {
  return Control::Displays{{tavrik_proto::control::DisplayInfo{d.id, d.name, d.bounds, d.scale, d.primary}}};
}

// Starts "tavrik-share-input", which from now on reads everything the link brings.
std::expected<std::thread, tavrik_base::OsError> start_input(HostSession& session) {
  const auto& ctx = session.ctx;
  const auto& options = ctx.options;
  auto args = std::make_shared<InputArgs>(InputArgs{
      session.link,
      session.running,
      session.grant,
      options.policy,
      session.peer,
      std::shared_ptr<ShareCounters>(ctx.shared, &ctx.shared->counters),
      ctx.events,
      options.trace_input,
      options.downloads,
      options.share_clipboard,
      std::move(session.commands),
      options.backend,
      options.tuning.input_turn,
      options.tuning.prompt_minimum,
      options.tuning.administrator,
  });
  return tavrik_base::spawn_named("tavrik-share-input", [args] { input_loop(std::move(*args)); });
}

// Nothing of the session may outlive a start that failed: the console's commands and the live
// flag would speak of a session that is not there, and the peer would wait for one.
ServeResult abandon(HostSession& session, std::string error) {
  auto& shared = *session.ctx.shared;
  session.running->store(false);
  shared.counters.live.store(false);
  shared.commands.empty();
  shared.session_link.empty();
  session.link->shutdown(link::ByeReason::Closed, "the host could not start the session");
  return ServeResult::Error{std::move(error)};
}

// A recording that cannot be made leaves the session as it is: the console hears why.
void start_recording(HostSession& session) {
  const auto& ctx = session.ctx;
  if (!ctx.options.record) return;
  auto created = recording::Recorder::create(*ctx.options.record, recording::Role::Host, session.peer.name);
  if (!created) {
    ctx.tell(ShareEvent::Info{fmt::format("not recording: {}", created.error())});
    return;
  }
  session.recorder.emplace(std::move(*created));
  (void)session.link->send_control(Control::Recording{true, identity::machine_name()});
  ctx.tell(ShareEvent::Info{fmt::format("recording this session to {}", ctx.options.record->string())});
}

}  // namespace

ServeResult run_session(HostSession& session) {
  auto& link = *session.link;
  (void)link.send_control(displays_of(session.ctx.display));
  auto input = start_input(session);
  if (!input) return abandon(session, input.error().text());
  session.input = std::move(*input);
  start_recording(session);

  run_picture_loop(session);
  // However it ended, `Ended` carries the link's figures as they are now, not as they were at the
  // last copy (a session ended here within its first quarter second would report nothing sent).
  refresh_statistics(session);
  return end_session(session);
}

void refresh_statistics(HostSession& session) {
  const auto& stats = session.link->stats();
  auto& counters = session.ctx.shared->counters;
  counters.bytes_out.store(stats.bytes_out.load());
  counters.frames_shed.store(stats.dropped.load());
  counters.round_trip_micros.store(stats.rtt_micros.load());
}

}  // namespace tavrik_session::share
