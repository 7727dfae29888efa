#include "host_tunnels.hpp"

namespace tavrik_session::share {

HostTunnels::HostTunnels(std::shared_ptr<tavrik_net::link::Link> link, tavrik_base::Sender<ShareEvent> events)
    : link_(std::move(link)), events_(std::move(events)) {}

void HostTunnels::set_allowed(bool) {}
void HostTunnels::handle(tavrik_proto::session::Incoming::Tunnel) {}
void HostTunnels::pass_events() {}
void HostTunnels::close() {}

}  // namespace tavrik_session::share
