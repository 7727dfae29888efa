#pragma once
// What the owner's handle and the thread "tavrik-view" share. Each slot's mutex is held only to
// copy its content out or to replace it, except that a command is sent while its slot is held
// (the channel is unbounded, so the send never waits).

#include <atomic>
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

struct ViewShared {
  // Filled from the link's opening until the session ends or sign-in fails.
  std::mutex link_mutex;
  std::optional<SessionLink> link;
  // Filled just before Connected, emptied when the session loop has ended.
  std::mutex commands_mutex;
  std::optional<tavrik_base::Sender<ViewCommand>> commands;
  // The cancel flag alone is shared by pointer, so that reads below the link can watch it.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint32_t> granted{0};
  // Set once the other machine let this one in. Before that it holds nothing pressed, and input
  // of any kind, a release included, would make it end the link as a breach of the rules.
  std::atomic<bool> signed_in{false};
  std::atomic<std::uint64_t> dropped_inputs{0};  // the handle's own; the thread never touches it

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
