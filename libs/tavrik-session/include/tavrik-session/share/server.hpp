#pragma once
// The host side's top level. `ShareServer::spawn` starts the thread "tavrik-share", which brings
// connections in (an accept thread, a reachability thread, relay registrations), lets the
// connections not let in yet sign in side by side (each on a thread of its own, bounded in number)
// and runs the sessions of those let in, one at a time; the returned handle is how the console
// reads events, hands commands to the session in progress, and stops everything: by dropping it.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "tavrik-base/channel.hpp"
#include "tavrik-net/tcp.hpp"
#include "tavrik-session/share/counters.hpp"
#include "tavrik-session/share/display.hpp"
#include "tavrik-session/share/events.hpp"
#include "tavrik-session/share/granted.hpp"
#include "tavrik-session/share/options.hpp"

namespace tavrik_session::share {

struct ShareShared;

class ShareHandle {
 public:
  ShareHandle(ShareHandle&&) noexcept;
  ShareHandle& operator=(ShareHandle&&) = delete;
  // Stops the server: sets the stop flag and the end request, ends the link of the session in
  // progress ("the host ended the session"), wakes the accept thread by connecting once to the
  // listener, and joins the server thread.
  ~ShareHandle();

  // The server's events; the channel reports closed once the server and everything it started
  // are gone.
  tavrik_base::Receiver<ShareEvent>& events() { return events_; }

  // Hands a command to the session in progress: "nobody is connected" when no session runs,
  // "the session has just ended" when it ended as the command was given.
  std::expected<void, std::string> command(ShareCommand command) const;
  // Ends the session in progress; the peer is told who ended it (by default the person at this
  // computer: "the person at that computer disconnected you"). Its link is shut down at once, so
  // a peer that stopped reading holds the end no longer than the link's farewell; the server says
  // `Ended` once the session has closed (recording finished, history written). Sign-ins under
  // way go on, and so does the server.
  void end_session(SessionEnder by = SessionEnder::person) const;

  const SharedDisplay& display() const { return display_; }
  const tavrik_net::tcp::SocketAddress& listen_address() const { return listen_address_; }
  const policy::Policy& policy() const { return policy_; }
  const ShareCounters& counters() const;
  // The permissions of the session in progress; empty between sessions.
  Permissions granted() const;
  // That session's own hold on its grant, as the threads serving it use it.
  SessionGrant session_grant() const;
  // The server has ended, or was told to.
  bool stopped() const;

 private:
  friend class ShareServer;
  ShareHandle() = default;

  tavrik_base::Receiver<ShareEvent> events_;
  SharedDisplay display_;
  tavrik_net::tcp::SocketAddress listen_address_;
  std::shared_ptr<ShareShared> shared_;
  policy::Policy policy_;
  Duration wake_timeout_{};
  std::thread thread_;
};

class ShareServer {
 public:
  // Never fails: when the server thread cannot start, the handle's event channel is closed at
  // the first receive. `listener` is bound and listening at `listen_address`.
  static ShareHandle spawn(ShareOptions options, tavrik_net::tcp::Socket listener,
                           tavrik_net::tcp::SocketAddress listen_address, SharedDisplay display);
};

}  // namespace tavrik_session::share
