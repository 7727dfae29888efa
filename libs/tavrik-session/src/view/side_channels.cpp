#include "side_channels.hpp"

namespace tavrik_session::view {
namespace {

using tavrik_proto::session::Incoming;
using tavrik_proto::files::FileMessage;

}  // namespace

void carry_out(tavrik_net::link::Link& link, const Outbox& outbox, transfer::Actions actions) {
  for (auto& action : actions) {
    if (auto* send = action.as<transfer::TransferAction::Send>()) {
      if (auto frame = tavrik_proto::files::frame_file(send->message)) (void)link.send(std::move(*frame));
    } else if (auto* chunk = action.as<transfer::TransferAction::SendChunk>()) {
      if (auto frame = tavrik_proto::files::frame_chunk(chunk->id, chunk->offset, std::move(chunk->data))) {
        (void)link.send(std::move(*frame));
      }
    } else if (auto* report = action.as<transfer::TransferAction::Report>()) {
      outbox.send(ViewEvent::Transfer{std::move(report->event)});
    }
  }
}

SideChannels::SideChannels(const SessionLink& link, const ViewOptions& options, const Outbox& outbox)
    : link_(*link.link),
      options_(options),
      outbox_(outbox),
      transfers_(transfer::Transfers::viewer(options.downloads, options.accept_files)) {
  auto [forwarder, events] = tunnel::Forwarder::create(link.link, /*viewer=*/true);
  forwarder_ = std::move(forwarder);
  tunnel_events_ = std::move(events);
}

SideChannels::~SideChannels() { forwarder_->close_everything(); }

void SideChannels::start() {
  for (const auto& spec : options_.tunnels) forward(spec);
}

void SideChannels::forward(const TunnelSpec& spec) {
  if (auto listening = forwarder_->forward(spec); !listening) {
    outbox_.send(ViewEvent::Tunnel{tunnel::TunnelEvent::TunnelNotice{std::move(listening.error())}});
  }
}

void SideChannels::command(ViewCommand command) {
  if (auto* browse = command.as<ViewCommand::Browse>()) {
    carry_out(link_, outbox_, transfers_.browse(std::move(browse->folder)));
  } else if (auto* fetch = command.as<ViewCommand::Fetch>()) {
    carry_out(link_, outbox_, transfers_.fetch(std::move(fetch->path)));
  } else if (const auto* send = command.as<ViewCommand::SendFile>()) {
    auto offered = transfers_.offer(send->path, send->folder);
    if (offered) {
      carry_out(link_, outbox_, std::move(*offered));
    } else {
      outbox_.send(ViewEvent::Transfer{
          transfer::TransferEvent::Failed{0, send->path.string(), std::move(offered.error())}});
    }
  } else if (const auto* cancel = command.as<ViewCommand::CancelTransfer>()) {
    carry_out(link_, outbox_, transfers_.cancel(cancel->id));
  } else if (const auto* forward_spec = command.as<ViewCommand::Forward>()) {
    forward(forward_spec->spec);
  }
}

void SideChannels::incoming(Incoming message) {
  if (auto* tunnel = message.as<Incoming::Tunnel>()) {
    forwarder_->handle(tunnel->id, tunnel->kind, tunnel->flags, std::move(tunnel->payload));
  } else if (auto* files = message.as<Incoming::Files>()) {
    carry_out(link_, outbox_, transfers_.handle(std::move(files->message)));
  }
}

void SideChannels::turn() {
  while (auto event = tunnel_events_.try_recv()) outbox_.send(ViewEvent::Tunnel{std::move(*event)});
  if (transfers_.busy()) carry_out(link_, outbox_, transfers_.pump());
}

void SideChannels::grant_changed(Permissions) {}

void SideChannels::end() {
  for (auto& event : transfers_.end_everything()) outbox_.send(ViewEvent::Transfer{std::move(event)});
  forwarder_->close_everything();
}

}  // namespace tavrik_session::view
