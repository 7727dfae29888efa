#pragma once
// What the transfers ask for, performed on a session's link; both ends of a session use it.

#include <utility>

#include "tavrik-net/link.hpp"
#include "tavrik-proto/files.hpp"
#include "tavrik-session/transfer/transfers.hpp"

namespace tavrik_session::transfer {

// Performs the actions in order: messages and chunks go on the link (a failed send is ignored: a
// dead link shows in the session loop), reports go to `report`. A send waits while the link's
// queue is full, which is what holds file data back on a slow link.
template <class Report>
void carry_out(tavrik_net::link::Link& link, Actions actions, Report&& report) {
  for (auto& action : actions) {
    if (const auto* send = action.as<TransferAction::Send>()) {
      if (auto frame = tavrik_proto::files::frame_file(send->message)) (void)link.send(std::move(*frame));
    } else if (auto* chunk = action.as<TransferAction::SendChunk>()) {
      // The data is moved into the frame, not copied.
      if (auto frame = tavrik_proto::files::frame_chunk(chunk->id, chunk->offset, std::move(chunk->data))) {
        (void)link.send(std::move(*frame));
      }
    } else if (auto* reported = action.as<TransferAction::Report>()) {
      report(std::move(reported->event));
    }
  }
}

}  // namespace tavrik_session::transfer
