#pragma once
// The cells the share handle and the server thread own together.

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavrik-base/channel.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-session/share/counters.hpp"
#include "tavrik-session/share/events.hpp"
#include "tavrik-session/share/granted.hpp"

namespace tavrik_session::share {

// Where the console's commands go: the sending end of the command channel of the session in
// progress, present only from its grant to its end. The mutex is held during a send, so commands
// from several threads reach the session in the order they took it.
class CommandSlot {
 public:
  void fill(tavrik_base::Sender<ShareCommand> sender) {
    std::optional<tavrik_base::Sender<ShareCommand>> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(sender_, std::move(sender));
    }
  }
  void empty() {
    std::optional<tavrik_base::Sender<ShareCommand>> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(sender_, std::nullopt);
    }
  }
  std::expected<void, std::string> send(ShareCommand command) {
    std::lock_guard lock(mutex_);
    if (!sender_) return std::unexpected(std::string("nobody is connected"));
    if (!sender_->send(std::move(command))) return std::unexpected(std::string("the session has just ended"));
    return {};
  }

 private:
  std::mutex mutex_;
  std::optional<tavrik_base::Sender<ShareCommand>> sender_;
};

// The link of the session in progress, present from its grant to its end, so that a stop asked
// from outside ends it even while the session's own threads cannot look: the picture loop may be
// held in a send for as long as a viewer that stopped reading takes nothing. Once the link is shut
// down that send gives up, and what the viewer leaves unread is dropped after the link's farewell.
class SessionLinkSlot {
 public:
  void fill(std::weak_ptr<tavrik_net::link::Link> link) {
    std::lock_guard lock(mutex_);
    link_ = std::move(link);
  }
  void empty() { fill({}); }
  // Says goodbye to the viewer with `detail` and ends the link; nothing when no session runs, or
  // when its link has ended already (the first goodbye is the one the viewer reads).
  void shut_down(std::string_view detail) {
    std::lock_guard lock(mutex_);
    // The session's own handle outlives the slot's hold on it (the slot is emptied before the
    // session lets go), so this never drops the last one.
    if (auto link = link_.lock()) link->shutdown(tavrik_net::link::ByeReason::Closed, detail);
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<tavrik_net::link::Link> link_;
};

// What the viewer is told when the session is ended from this side by `by`.
constexpr std::string_view goodbye_from(SessionEnder by) {
  return by == SessionEnder::system ? "that computer stopped sharing its screen"
                                    : "the person at that computer disconnected you";
}

// What the viewer is told when the host itself stops or ends the session.
inline constexpr std::string_view kHostEnded = "the host ended the session";

struct ShareShared {
  std::atomic<bool> stop{false};         // the server must stop (set by the drop, and by the server at its end)
  std::atomic<bool> end_request{false};  // the session in progress must end now
  std::atomic<SessionEnder> ended_by{SessionEnder::person};  // who asked, set before end_request
  // Every SessionGrant points into this cell and shares ownership of the whole struct.
  GrantedSet granted;
  ShareCounters counters;
  CommandSlot commands;
  SessionLinkSlot session_link;
};

// A SessionGrant on the shared set, for the session that is current now.
inline SessionGrant current_grant(const std::shared_ptr<ShareShared>& shared) {
  return SessionGrant(std::shared_ptr<GrantedSet>(shared, &shared->granted));
}

}  // namespace tavrik_session::share
