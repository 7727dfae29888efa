/*
 * Serves the viewer's forwarded ports on the host through a tunnel `Forwarder`, created over the
 * link in the host role. Viewer frames pass straight to the forwarder. Its reports come back on a
 * channel, which `pass_events` drains into console events.
 */
#include "host_tunnels.hpp"

#include "tavrik-proto/tunnel.hpp"

namespace tavrik_session::share {

HostTunnels::HostTunnels(std::shared_ptr<tavrik_net::link::Link> link, tavrik_base::Sender<ShareEvent> events)
    : events_(std::move(events)) {
  auto [forwarder, reports] = tunnel::Forwarder::create(std::move(link), /*viewer=*/false);
  forwarder_ = std::move(forwarder);
  reports_ = std::move(reports);
}

void HostTunnels::handle(tavrik_proto::session::Incoming::Tunnel frame, bool session_over) {
  using tavrik_proto::tunnel::TunnelMessage;
  // The kind byte of an Open message is computed once, from a default `Open`, and compared against
  // each frame.
  static const std::uint8_t open = TunnelMessage(TunnelMessage::Open{}).kind();
  if (session_over && frame.kind == open) return;
  forwarder_->handle(frame.id, frame.kind, frame.flags, std::move(frame.payload));
}

// Takes only reports already queued, never waiting.
void HostTunnels::pass_events() {
  while (auto report = reports_.try_recv()) (void)events_.send(ShareEvent::Tunnel{std::move(*report)});
}

}  // namespace tavrik_session::share
