#pragma once
// File transfers, port forwarding and clipboard sharing as the session loop drives them: the
// owner's commands for them, what the host sends on their channels, one turn of their own work
// per pass, the grant they follow, and their end with the session.

#include "shared.hpp"
#include "tavrik-proto/session.hpp"
#include "tavrik-session/view/client.hpp"

namespace tavrik_session::view {

class SideChannels {
 public:
  SideChannels(const SessionLink& link, const ViewOptions& options, const Outbox& outbox, Permissions granted);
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
  void grant_changed(Permissions granted);
  // Reports every transfer ended and closes every forwarded connection.
  void end();

 private:
  const SessionLink& link_;
  const ViewOptions& options_;
  const Outbox& outbox_;
  Permissions granted_;
};

}  // namespace tavrik_session::view
