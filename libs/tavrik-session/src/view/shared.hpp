#pragma once
// What the owner's handle and the thread "tavrik-view" share. Each slot's mutex is held only to
// copy its content out or to replace it, except that a command is sent while its slot is held
// (the channel is unbounded, so the send never waits).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "release_watch.hpp"
#include "tavrik-base/channel.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-session/view/events.hpp"

namespace tavrik_session::view {

// The session's link and the count of releases it has written.
struct SessionLink {
  std::shared_ptr<tavrik_net::link::Link> link;
  std::shared_ptr<ReleaseTally> releases;
};

// Why a session could not be set up: the text for the owner, or that the owner cancelled.
struct Failure {
  std::string text;
  bool cancelled = false;
};

// Whether a file the session sent whole still waits for the other machine's confirmations. The
// owner ending the session waits for it, within the one farewell its end is given (see `EndBound`
// in farewell.hpp), before it says goodbye: the link reads nothing once this side has ended it,
// so a confirmation that came later would be lost and the file reported not sent although it
// arrived.
class Confirming {
 public:
  void set(bool waiting) {
    {
      std::lock_guard lock(mutex_);
      if (waiting_ == waiting) return;
      waiting_ = waiting;
    }
    if (!waiting) settled_.notify_all();
  }
  // Until nothing waits for confirmations, or `deadline`.
  void wait_settled(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    settled_.wait_until(lock, deadline, [&] { return !waiting_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  bool waiting_ = false;
};

// When the owner asked the session to end. Stamped before the cancel flag is raised, so that the
// session thread, which sees the flag, counts its part of the end from the same moment.
class EndAsked {
 public:
  using Clock = std::chrono::steady_clock;
  // The first stamp is kept.
  void stamp(Clock::time_point at) {
    Clock::rep none = 0;
    at_.compare_exchange_strong(none, at.time_since_epoch().count());
  }
  // Nothing before the first stamp.
  std::optional<Clock::time_point> at() const {
    const auto ticks = at_.load();
    if (ticks == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(ticks));
  }

 private:
  std::atomic<Clock::rep> at_{0};
};

struct ViewShared {
  // Filled from the link's opening until the session ends or sign-in fails.
  std::mutex link_mutex;
  std::optional<SessionLink> link;
  // Filled just before Connected, emptied when the session loop has ended.
  std::mutex commands_mutex;
  std::optional<tavrik_base::Sender<ViewCommand>> commands;
  // The cancel flag alone is shared by pointer, so that reads below the link can watch it.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  EndAsked end_asked;
  std::atomic<std::uint32_t> granted{0};
  // Set once the other machine let this one in. Before that it holds nothing pressed, and input
  // of any kind, a release included, would make it end the link as a breach of the rules.
  std::atomic<bool> signed_in{false};
  std::atomic<std::uint64_t> dropped_inputs{0};  // the handle's own; the thread never touches it
  Confirming confirming;

  std::optional<SessionLink> current_link() {
    std::lock_guard lock(link_mutex);
    return link;
  }
  void set_link(std::optional<SessionLink> value) {
    std::lock_guard lock(link_mutex);
    link = std::move(value);
  }
  bool is_cancelled() const { return cancelled->load(); }
};

}  // namespace tavrik_session::view
