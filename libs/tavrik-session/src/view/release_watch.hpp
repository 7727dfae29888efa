#pragma once
// Knowing when the link has written a release of held input. The link says how many frames it
// wrote, not which, and its scheduler sends control frames before input: a goodbye queued while
// the release still waits overtakes it, and the host stops reading at the goodbye. So the
// session's link runs over a transport that follows the frames written through it and counts the
// releases among them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tavrik-net/secure_transport.hpp"
#include "tavrik-net/transport.hpp"

namespace tavrik_session::view {

class ReleaseTally {
 public:
  void note_written();
  std::uint64_t written() const;
  // Waits until at least `count` releases were written; false when `deadline` came first.
  bool wait_written(std::uint64_t count, std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t written_ = 0;
};

// The secure transport, with every release of held input it writes counted in `tally`.
std::unique_ptr<tavrik_net::transport::Transport> watch_releases(tavrik_net::secure::SecureTransport transport,
                                                                 std::shared_ptr<ReleaseTally> tally);

}  // namespace tavrik_session::view
