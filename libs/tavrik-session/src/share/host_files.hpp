#pragma once
// The file transfers of a host session, as its input loop drives them: offers from the console,
// the viewer's Files messages, the steady pumping of chunks, and the grant's files permission.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "tavrik-base/channel.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-proto/files.hpp"
#include "tavrik-session/share/events.hpp"
#include "tavrik-session/transfer/transfers.hpp"

namespace tavrik_session::share {

// Performs transfer steps in order: messages and chunks are queued on the link, events go to the
// console. Failures of either are ignored; the end of the link shows in its events.
void carry_out(tavrik_net::link::Link& link, const tavrik_base::Sender<ShareEvent>& events,
               transfer::Actions actions);

class HostFiles {
 public:
  HostFiles(std::shared_ptr<tavrik_net::link::Link> link, tavrik_base::Sender<ShareEvent> events,
            std::filesystem::path downloads);

  // The grant changed from `before` to `now`. Losing the files permission ends every transfer,
  // and the viewer is told of each; a change that leaves it alone ends none (the host's own
  // offers need no permission at all).
  void on_grant(Permissions before, Permissions now);
  // The console offers a local file to the viewer.
  void offer(const std::filesystem::path& path);
  // The console cancels one transfer.
  void cancel(std::uint64_t id);
  // Moves whatever transfers are under way.
  void pump();
  // A Files message from the viewer (the transfers check the files permission themselves). Once
  // the session is over only what carries or ends a transfer already under way is taken (chunks,
  // confirmations, Done, Cancel), so that a file whose last bytes came before the end is kept and
  // one the viewer confirmed is reported sent; a request, whose only result would be an answer
  // nobody reads, is dropped unread, however many a viewer left queued.
  void handle(tavrik_proto::files::FileMessage message, bool session_over);
  // The session is over: every transfer ends, and the console is told.
  void end();

 private:
  void carry_out(transfer::Actions actions) { share::carry_out(*link_, events_, std::move(actions)); }

  std::shared_ptr<tavrik_net::link::Link> link_;
  tavrik_base::Sender<ShareEvent> events_;
  transfer::Transfers transfers_;
};

}  // namespace tavrik_session::share
