#pragma once
// What every thread that serves a connection is handed: the server's options and display, the
// cells it shares with its handle, and its events.

#include <functional>
#include <memory>

#include "shared.hpp"
#include "tavrik-base/channel.hpp"
#include "tavrik-session/share/administrator.hpp"
#include "tavrik-session/share/display.hpp"
#include "tavrik-session/share/events.hpp"
#include "tavrik-session/share/options.hpp"

namespace tavrik_session::share {

// Owned together by the server thread and every connection still signing in, so that a sign-in
// that outlives the server thread (it ends by itself within its deadlines) still has all of it.
struct ServeGround {
  ShareOptions options;
  SharedDisplay display;
  std::shared_ptr<ShareShared> shared;
  tavrik_base::Sender<ShareEvent> events;
};

struct ServeContext {
  const ShareOptions& options;
  const SharedDisplay& display;
  std::shared_ptr<ShareShared> shared;
  tavrik_base::Sender<ShareEvent> events;
  // Set by the server for the session it serves: frees the host for the next viewer. Called
  // before the end is told, so that whoever hears it finds the host free; calls after the first
  // change nothing.
  std::function<void()> session_over = [] {};
  // Set by the sign-ins: whether a session runs that a peer signing in now would be turned away
  // for. Where nothing sets it, a let-in session that is live.
  std::function<bool()> busy{};

  static ServeContext on(const ServeGround& ground) {
    return ServeContext{ground.options, ground.display, ground.shared, ground.events};
  }

  // Events inside a session are fire-and-forget: a console that is gone changes nothing here.
  void tell(ShareEvent event) const { (void)events.send(std::move(event)); }
  bool session_busy() const { return busy ? busy() : shared->counters.live.load(); }
  bool administrator() const {
    return options.tuning.administrator ? options.tuning.administrator() : running_as_administrator();
  }
};

}  // namespace tavrik_session::share
