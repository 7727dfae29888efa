#pragma once
// The far ends of the viewer's forwarded ports, as a host session's input loop drives them.

#include <memory>

#include "tavrik-base/channel.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-proto/session.hpp"
#include "tavrik-session/share/events.hpp"
#include "tavrik-session/tunnel/forwarder.hpp"

namespace tavrik_session::share {

class HostTunnels {
 public:
  HostTunnels(std::shared_ptr<tavrik_net::link::Link> link, tavrik_base::Sender<ShareEvent> events);
  // Closes everything still open.
  ~HostTunnels() { close(); }
  HostTunnels(const HostTunnels&) = delete;
  HostTunnels& operator=(const HostTunnels&) = delete;

  // Whether the grant holds the tunnels permission; decides the viewer's next requests.
  void set_allowed(bool allowed) { forwarder_->set_allowed(allowed); }
  // One Tunnel frame from the viewer. An open request is served here, connecting included, but
  // not once the session is over: nobody would be told of the connection, which the end closes.
  void handle(tavrik_proto::session::Incoming::Tunnel frame, bool session_over);
  // Passes what the tunnels reported since the last call on to the console.
  void pass_events();
  // The session is over: every connection stops, silently.
  void close() { forwarder_->close_everything(); }

 private:
  tavrik_base::Sender<ShareEvent> events_;
  std::shared_ptr<tunnel::Forwarder> forwarder_;
  tavrik_base::Receiver<tunnel::TunnelEvent> reports_;
};

}  // namespace tavrik_session::share
