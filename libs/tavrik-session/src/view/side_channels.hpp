#pragma once
// File transfers, port forwarding and clipboard sharing as the session loop drives them: the
// owner's commands for them, what the host sends on their channels, one turn of their own work
// per pass, the grant they follow, and their end with the session.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shared.hpp"
#include "tavrik-proto/session.hpp"
#include "tavrik-session/clipboard/sharing.hpp"
#include "tavrik-session/transfer/transfers.hpp"
#include "tavrik-session/tunnel/forwarder.hpp"
#include "tavrik-session/view/client.hpp"

namespace tavrik_session::view {

class SideChannels {
 public:
  // `confirming` is told whether a file sent whole waits for the host's confirmations, before
  // anything that changes it goes on the link: an owner that ends the session as the file's Done
  // goes out must find it waiting.
  SideChannels(const SessionLink& link, const ViewOptions& options, const Outbox& outbox, Confirming& confirming);
  SideChannels(const SideChannels&) = delete;
  SideChannels& operator=(const SideChannels&) = delete;
  ~SideChannels();

  // Forwards the ports the options name; clipboard sharing starts within `granted`.
  void start(Permissions granted);
  // Browse, Fetch, SendFile, CancelTransfer and Forward.
  void command(ViewCommand command);
  // Tunnel, Clipboard and Files messages.
  void incoming(tavrik_proto::session::Incoming message);
  // What they do without being asked: forwarding reports, the clipboard, file data.
  void turn();
  // Clipboard text moves either way only while the grant holds the clipboard permission; a new
  // grant of it sends the current text even if it was seen before.
  void grant_changed(Permissions granted);
  // Whether a file sent whole still waits for the host's confirmations.
  bool confirming() const { return transfers_.confirming(); }
  // Bytes the host has still to confirm before it can have confirmed every file sent whole.
  std::uint64_t owed() const { return transfers_.owed(); }
  // Reports every transfer ended and closes every forwarded connection.
  void end();

 private:
  // Performs what the transfers ask for, in order: their messages and chunks go on the link (a
  // failed send is ignored: a dead link shows in the loop), their reports to the owner with the
  // request they answer. A send waits while the link's queue is full, which is what holds file
  // data back on a slow link.
  void carry_out(transfer::Actions actions);
  void report(transfer::TransferEvent event);
  void forward(const TunnelSpec& spec);
  // Why a file fetched now could not be received, or nothing.
  std::optional<std::string> cannot_receive() const;
  void look_at_clipboard();
  void notice(std::string text);

  tavrik_net::link::Link& link_;
  const ViewOptions& options_;
  const Outbox& outbox_;
  Confirming& confirming_;
  transfer::Transfers transfers_;
  // The owner's request behind a transfer, by transfer id, until the transfer ends; and behind a
  // listing asked for, by its request id, until it is answered.
  std::map<std::uint64_t, std::uint64_t> requests_;
  std::map<std::uint64_t, std::uint64_t> listings_;
  std::shared_ptr<tunnel::Forwarder> forwarder_;
  tavrik_base::Receiver<tunnel::TunnelEvent> tunnel_events_;
  clipboard::Sharing sharing_;
};

}  // namespace tavrik_session::view
