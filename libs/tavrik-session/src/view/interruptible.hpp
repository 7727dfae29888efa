#pragma once
// A dialled connection whose reads give up once the owner cancels, while the secure handshake
// and the link's opening run on it: those wait up to ten seconds each for a peer that may never
// answer, and the owner's disconnect must not wait with them. Once the link is open, reads pass
// straight through, so that cancelling leaves the link to end in order. A handshake the dial runs
// on its own thread gives up the same way once the dial has taken another connection.

#include <atomic>
#include <memory>

#include "tavrik-net/transport.hpp"

namespace tavrik_session::view {

// `cancelled` is set by whoever cancels, `unwanted` (when there is one) by a dial that took
// another connection; cleared `armed` makes the reads ordinary again.
struct CancelWatch {
  std::shared_ptr<const std::atomic<bool>> cancelled;
  std::shared_ptr<const std::atomic<bool>> unwanted;
  std::shared_ptr<std::atomic<bool>> armed = std::make_shared<std::atomic<bool>>(true);

  bool fired() const { return cancelled->load() || (unwanted && unwanted->load()); }
};

// A cancelled read fails with the text "cancelled".
std::unique_ptr<tavrik_net::transport::Transport> interruptible(std::unique_ptr<tavrik_net::transport::Transport> inner,
                                                               CancelWatch watch,
                                                               tavrik_net::transport::Duration slice);

}  // namespace tavrik_session::view
