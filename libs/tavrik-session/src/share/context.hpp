#pragma once
// What the server thread hands each connection it serves.

#include <memory>

#include "shared.hpp"
#include "tavrik-base/channel.hpp"
#include "tavrik-session/share/administrator.hpp"
#include "tavrik-session/share/display.hpp"
#include "tavrik-session/share/events.hpp"
#include "tavrik-session/share/options.hpp"

namespace tavrik_session::share {

struct ServeContext {
  const ShareOptions& options;
  const SharedDisplay& display;
  std::shared_ptr<ShareShared> shared;
  tavrik_base::Sender<ShareEvent> events;

  bool stopping() const { return shared->stop.load() || shared->end_request.load(); }
  // Events inside a session are fire-and-forget: a console that is gone changes nothing here.
  void tell(ShareEvent event) const { (void)events.send(std::move(event)); }
  bool administrator() const {
    return options.tuning.administrator ? options.tuning.administrator() : running_as_administrator();
  }
};

}  // namespace tavrik_session::share
