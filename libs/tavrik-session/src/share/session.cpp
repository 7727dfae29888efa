#include "session.hpp"

namespace tavrik_session::share {
namespace {

namespace link = tavrik_net::link;
using link::Control;

Control::Displays displays_of(const SharedDisplay& d) {
  return Control::Displays{{tavrik_proto::control::DisplayInfo{d.id, d.name, d.bounds, d.scale, d.primary}}};
}

}  // namespace

ServeResult run_session(HostSession& session) {
  auto& shared = *session.ctx.shared;
  auto& link = *session.link;
  (void)link.send_control(displays_of(session.ctx.display));
  for (;;) {
    if (!session.running->load() || shared.stop.load() || !link.alive()) {
      refresh_statistics(session);
      return end_session(session);
    }
    if (shared.end_request.load()) {
      link.shutdown(link::ByeReason::Closed, "the person at that computer disconnected you");
      return end_session(session);
    }
    // The session's events are read here until its input side takes them over; for now only
    // the link's end matters.
    if (auto event = link.next_event(session.ctx.options.tuning.session_turn);
        event && event->is<link::LinkEvent::Ended>()) {
      session.running->store(false);
    }
  }
}

void refresh_statistics(HostSession& session) {
  const auto& stats = session.link->stats();
  auto& counters = session.ctx.shared->counters;
  counters.bytes_out.store(stats.bytes_out.load());
  counters.frames_shed.store(stats.dropped.load());
  counters.round_trip_micros.store(stats.rtt_micros.load());
}

}  // namespace tavrik_session::share
