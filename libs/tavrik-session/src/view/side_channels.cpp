#include "side_channels.hpp"

namespace tavrik_session::view {
namespace {

constexpr std::string_view no_transfers = "file transfers are not part of this build";
constexpr std::string_view no_forwarding = "port forwarding is not part of this build";

}  // namespace

SideChannels::SideChannels(const SessionLink& link, const ViewOptions& options, const Outbox& outbox,
                           Permissions granted)
    : link_(link), options_(options), outbox_(outbox), granted_(granted) {}

SideChannels::~SideChannels() = default;

void SideChannels::start() {
  for (std::size_t i = 0; i < options_.tunnels.size(); ++i) {
    outbox_.send(ViewEvent::Tunnel{tunnel::TunnelEvent::TunnelNotice{std::string(no_forwarding)}});
  }
}

void SideChannels::command(ViewCommand command) {
  if (command.is<ViewCommand::Forward>()) {
    outbox_.send(ViewEvent::Tunnel{tunnel::TunnelEvent::TunnelNotice{std::string(no_forwarding)}});
    return;
  }
  std::string name;
  if (const auto* send = command.as<ViewCommand::SendFile>()) name = send->path.string();
  if (const auto* fetch = command.as<ViewCommand::Fetch>()) name = fetch->path;
  outbox_.send(ViewEvent::Transfer{transfer::TransferEvent::Failed{0, std::move(name), std::string(no_transfers)}});
}

void SideChannels::incoming(tavrik_proto::session::Incoming) {}

void SideChannels::turn() {}

void SideChannels::grant_changed(Permissions granted) { granted_ = granted; }

void SideChannels::end() {}

}  // namespace tavrik_session::view
