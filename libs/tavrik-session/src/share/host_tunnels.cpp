#include "host_tunnels.hpp"

namespace tavrik_session::share {

HostTunnels::HostTunnels(std::shared_ptr<tavrik_net::link::Link> link, tavrik_base::Sender<ShareEvent> events)
    : events_(std::move(events)) {
  auto [forwarder, reports] = tunnel::Forwarder::create(std::move(link), /*viewer=*/false);
  forwarder_ = std::move(forwarder);
  reports_ = std::move(reports);
}

void HostTunnels::pass_events() {
  while (auto report = reports_.try_recv()) (void)events_.send(ShareEvent::Tunnel{std::move(*report)});
}

}  // namespace tavrik_session::share
