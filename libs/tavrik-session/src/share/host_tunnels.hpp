#pragma once
// The far ends of the viewer's forwarded ports, as a host session's input loop drives them.

#include <memory>

#include "tavrik-base/channel.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-proto/session.hpp"
#include "tavrik-session/share/events.hpp"

namespace tavrik_session::share {

class HostTunnels {
 public:
  HostTunnels(std::shared_ptr<tavrik_net::link::Link> link, tavrik_base::Sender<ShareEvent> events);

  // Whether the grant holds the tunnels permission; decides the viewer's next requests.
  void set_allowed(bool allowed);
  // One Tunnel frame from the viewer.
  void handle(tavrik_proto::session::Incoming::Tunnel frame);
  // Passes what the tunnels reported since the last call on to the console.
  void pass_events();
  // The session is over: every connection stops.
  void close();

 private:
  std::shared_ptr<tavrik_net::link::Link> link_;
  tavrik_base::Sender<ShareEvent> events_;
};

}  // namespace tavrik_session::share
