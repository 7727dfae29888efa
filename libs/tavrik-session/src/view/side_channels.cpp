/*
 * Runs file transfers, port forwarding and clipboard sharing for the viewer's session loop. The
 * loop calls start once, command for the owner's commands, incoming for Tunnel, Files and
 * Clipboard messages, turn once per pass, and end when the session ends. Transfer steps come back
 * as actions that carry_out puts on the link. Their reports go through report, which attaches the
 * owner's request id, looked up in requests_ or listings_ under the transfer's id.
 */
#include "side_channels.hpp"

#include "tavrik-session/view/downloads.hpp"
#include "transfer/carry_out.hpp"

namespace tavrik_session::view {
namespace {

using tavrik_proto::session::Incoming;
using tavrik_proto::files::FileMessage;

// Disabled when the options turn sharing off. Otherwise the tuned backend is used, else the
// platform default, and sharing is disabled when no default backend exists.
clipboard::Sharing open_sharing(const ViewOptions& options) {
  if (!options.share_clipboard) return clipboard::Sharing::disabled();
  if (options.tuning.clipboard_backend) return clipboard::Sharing::open(*options.tuning.clipboard_backend);
  auto fallback = tavrik_pal::default_backend();
  return fallback ? clipboard::Sharing::open(**fallback) : clipboard::Sharing::disabled();
}

// The id of the transfer or listing request the first of `actions` starts.
std::optional<std::uint64_t> started_id(const transfer::Actions& actions) {
  // Only a Send as the first action yields an id; when the actions begin with anything else, no
  // request can be tied to them.
  if (actions.empty()) return std::nullopt;
  const auto* send = actions.front().as<transfer::TransferAction::Send>();
  if (!send) return std::nullopt;
  return send->message.id();
}

}  // namespace

SideChannels::SideChannels(const SessionLink& link, const ViewOptions& options, const Outbox& outbox,
                           Confirming& confirming)
    : link_(*link.link),
      options_(options),
      outbox_(outbox),
      confirming_(confirming),
      transfers_(transfer::Transfers::viewer(options.downloads, options.accept_files)),
      sharing_(open_sharing(options)) {
  // The forwarder shares the link by pointer; its events are read without waiting in turn.
  auto [forwarder, events] = tunnel::Forwarder::create(link.link, /*viewer=*/true);
  forwarder_ = std::move(forwarder);
  tunnel_events_ = std::move(events);
}

// Forwarded connections are closed here as well as in end, so none outlives this object.
SideChannels::~SideChannels() { forwarder_->close_everything(); }

void SideChannels::start(Permissions granted) {
  sharing_.set_permitted(granted.has(Permissions::CLIPBOARD));
  for (const auto& spec : options_.tunnels) forward(spec);
}

void SideChannels::forward(const TunnelSpec& spec) {
  if (auto listening = forwarder_->forward(spec); !listening) {
    outbox_.send(ViewEvent::Tunnel{tunnel::TunnelEvent::TunnelNotice{std::move(listening.error())}, true});
  }
}

void SideChannels::carry_out(transfer::Actions actions) {
  // The flag is taken from transfers_ after the step that produced these actions and before any of
  // them is sent.
  confirming_.set(transfers_.confirming());
  transfer::carry_out(link_, std::move(actions), [&](transfer::TransferEvent event) { report(std::move(event)); });
}

void SideChannels::report(transfer::TransferEvent event) {
  using T = transfer::TransferEvent;
  std::uint64_t request = 0;
  // Every kind of transfer event carries an id, read here whatever the kind.
  const std::uint64_t id = std::visit([](const auto& e) { return e.id; }, event.value);
  // A listing answers only a listing asked for, so that one under another id cannot end a
  // transfer's request.
  auto& asked_for = event.is<T::Listing>() ? listings_ : requests_;
  if (auto asked = asked_for.find(id); asked != asked_for.end()) {
    request = asked->second;
    // Started and Progress keep the entry because more events for that id follow; any other kind
    // ends it. For example, when Fetch request 7 starts transfer 12, requests_[12] is 7: Progress
    // and Done for 12 both carry 7, and a later event for 12 carries 0.
    if (!event.is<T::Started>() && !event.is<T::Progress>()) asked_for.erase(asked);
  }
  outbox_.send(ViewEvent::Transfer{std::move(event), request});
}

void SideChannels::command(ViewCommand command) {
  if (auto* browse = command.as<ViewCommand::Browse>()) {
    auto actions = transfers_.browse(std::move(browse->folder));
    // A request of 0 means the owner gave none, so nothing is stored and the reports carry 0.
    if (auto id = started_id(actions); id && browse->request != 0) listings_[*id] = browse->request;
    carry_out(std::move(actions));
  } else if (auto* fetch = command.as<ViewCommand::Fetch>()) {
    // What this side would refuse once the file is offered is said before the other machine is
    // asked: a refused offer is news to the other machine only.
    if (auto problem = cannot_receive()) {
      // Transfer id 0 is used because no transfer was started; the failure still answers the
      // owner's request.
      outbox_.send(ViewEvent::Transfer{transfer::TransferEvent::Failed{0, std::move(fetch->path), std::move(*problem)},
                                       fetch->request});
      return;
    }
    auto actions = transfers_.fetch(std::move(fetch->path));
    if (auto id = started_id(actions); id && fetch->request != 0) requests_[*id] = fetch->request;
    carry_out(std::move(actions));
  } else if (const auto* send = command.as<ViewCommand::SendFile>()) {
    // A refused offer never reaches the link and is reported at once with id 0 and the path.
    auto offered = transfers_.offer(send->path, send->folder);
    if (offered) {
      if (auto id = started_id(*offered); id && send->request != 0) requests_[*id] = send->request;
      carry_out(std::move(*offered));
    } else {
      outbox_.send(ViewEvent::Transfer{
          transfer::TransferEvent::Failed{0, send->path.string(), std::move(offered.error())}, send->request});
    }
  } else if (const auto* cancel = command.as<ViewCommand::CancelTransfer>()) {
    // Reports caused by the cancel carry whatever request is still stored for that id.
    carry_out(transfers_.cancel(cancel->id));
  } else if (const auto* forward_spec = command.as<ViewCommand::Forward>()) {
    forward(forward_spec->spec);
  }
}

std::optional<std::string> SideChannels::cannot_receive() const {
  // Refusing files at all is checked first; only then is the downloads folder asked about.
  if (!options_.accept_files) return "this machine is set not to accept files";
  return downloads_problem(options_.downloads);
}

void SideChannels::incoming(Incoming message) {
  if (auto* tunnel = message.as<Incoming::Tunnel>()) {
    forwarder_->handle(tunnel->id, tunnel->kind, tunnel->flags, std::move(tunnel->payload));
  } else if (auto* files = message.as<Incoming::Files>()) {
    // A files message may bring replies, chunks and reports, all carried out in order.
    carry_out(transfers_.handle(std::move(files->message)));
  } else if (const auto* text = message.as<Incoming::Clipboard>()) {
    // Text from the host is applied to the local clipboard, and a problem with it becomes a
    // notice.
    if (auto problem = sharing_.apply(text->text)) notice(std::move(*problem));
  }
}

void SideChannels::turn() {
  while (auto event = tunnel_events_.try_recv()) outbox_.send(ViewEvent::Tunnel{std::move(*event)});
  look_at_clipboard();
  // The transfers are pumped only while they are busy, so an idle pass sends no file data.
  if (transfers_.busy()) carry_out(transfers_.pump());
}

void SideChannels::look_at_clipboard() {
  auto look = sharing_.look(clipboard::Sharing::Clock::now());
  if (auto* problem = look.as<clipboard::Look::Problem>()) return notice(std::move(problem->text));
  const auto* text = look.as<clipboard::Look::Send>();
  if (!text) return;
  // A failed send is the dead link's, which the loop notices by itself.
  if (auto frame = tavrik_proto::session::frame_clipboard(text->text)) (void)link_.send(std::move(*frame));
}

void SideChannels::notice(std::string text) { outbox_.send(ViewEvent::Notice{std::move(text), 0}); }

void SideChannels::grant_changed(Permissions granted) { sharing_.set_permitted(granted.has(Permissions::CLIPBOARD)); }

void SideChannels::end() {
  // Ended transfers are reported with their requests before the forwarded connections are closed.
  for (auto& event : transfers_.end_everything()) report(std::move(event));
  forwarder_->close_everything();
}

}  // namespace tavrik_session::view
