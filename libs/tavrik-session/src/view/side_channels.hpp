#pragma once
// File transfers, port forwarding and clipboard sharing as the session loop drives them: the
// owner's commands for them, what the host sends on their channels, one turn of their own work
// per pass, the grant they follow, and their end with the session.

#include <memory>

#include "shared.hpp"
#include "tavrik-proto/session.hpp"
#include "tavrik-session/transfer/transfers.hpp"
#include "tavrik-session/tunnel/forwarder.hpp"
#include "tavrik-session/view/client.hpp"

namespace tavrik_session::view {

// Performs what the transfers ask for, in order: their messages and chunks go on the link (a
// failed send is ignored: a dead link shows in the loop), their reports to the owner. A send waits
// while the link's queue is full, which is what holds file data back on a slow link.
void carry_out(tavrik_net::link::Link& link, const Outbox& outbox, transfer::Actions actions);

class SideChannels {
 public:
  SideChannels(const SessionLink& link, const ViewOptions& options, const Outbox& outbox);
  SideChannels(const SideChannels&) = delete;
  SideChannels& operator=(const SideChannels&) = delete;
  ~SideChannels();

  // Forwards the ports the options name.
  void start();
  // Browse, Fetch, SendFile, CancelTransfer and Forward.
  void command(ViewCommand command);
  // Tunnel, Clipboard and Files messages.
  void incoming(tavrik_proto::session::Incoming message);
  // What they do without being asked: forwarding reports, the clipboard, file data.
  void turn();
  // Clipboard sharing plugs in at three places: here (it follows the grant's clipboard bit when
  // `share_clipboard` is on), in `turn` (it looks at the local clipboard) and in `incoming`
  // (it applies the host's text). Until then no clipboard text moves either way.
  void grant_changed(Permissions granted);
  // Reports every transfer ended and closes every forwarded connection.
  void end();

 private:
  void forward(const TunnelSpec& spec);

  tavrik_net::link::Link& link_;
  const ViewOptions& options_;
  const Outbox& outbox_;
  transfer::Transfers transfers_;
  std::shared_ptr<tunnel::Forwarder> forwarder_;
  tavrik_base::Receiver<tunnel::TunnelEvent> tunnel_events_;
};

}  // namespace tavrik_session::view
