#pragma once
// The cells the share handle and the server thread own together.

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tavrik-base/channel.hpp"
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

struct ShareShared {
  std::atomic<bool> stop{false};         // the server must stop (set by the drop, and by the server at its end)
  std::atomic<bool> end_request{false};  // the session in progress must end now
  std::atomic<SessionEnder> ended_by{SessionEnder::person};  // who asked, set before end_request
  // Every SessionGrant points into this cell and shares ownership of the whole struct.
  GrantedSet granted;
  ShareCounters counters;
  CommandSlot commands;
};

// A SessionGrant on the shared set, for the session that is current now.
inline SessionGrant current_grant(const std::shared_ptr<ShareShared>& shared) {
  return SessionGrant(std::shared_ptr<GrantedSet>(shared, &shared->granted));
}

}  // namespace tavrik_session::share
