#include "session.hpp"
#include "tavrik-session/history.hpp"
#include "tavrik-session/share/administrator.hpp"

namespace tavrik_session::share {

ServeResult let_in(Identified peer, Permissions grant, ServeContext& ctx) {
  auto& shared = *ctx.shared;
  // The cells of the session that ended before belong to this one now; sign-ins running beside
  // it never touch them.
  shared.end_request.store(false);
  shared.ended_by.store(SessionEnder::person);
  shared.counters.reset_session();
  shared.granted.clear();
  tell_granted(peer, grant);
  ctx.options.policy.clear_failures(peer.summary.device_id);
  shared.granted.store(grant);
  shared.counters.live.store(true);

  HostSession session{ctx, std::move(peer.link), std::move(peer.summary), peer.session_id, history::Entry::now(),
                      current_grant(ctx.shared), {}};
  auto [commands_tx, commands_rx] = tavrik_base::unbounded_channel<ShareCommand>();
  session.commands = std::move(commands_rx);
  shared.commands.fill(std::move(commands_tx));
  // Before `Connected`: a console that heard of the session can end it.
  shared.session_link.fill(session.link);

  ctx.tell(ShareEvent::Connected{session.peer, session.session_id, grant});
  if (grant.has(Permissions::ADMINISTRATOR) && !ctx.administrator()) {
    ctx.tell(ShareEvent::Note{administrator_warning()});
    (void)session.link->send_control(tavrik_net::link::Control::Error{4, administrator_warning()});
  }
  return run_session(session);
}

}  // namespace tavrik_session::share
