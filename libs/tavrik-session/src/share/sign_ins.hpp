#pragma once
// The connections that are not let in yet. Each runs its secure handshake and its sign-in on a
// thread of its own, side by side with the others and with the session in progress, so that
// nobody who merely connects, or stops halfway, keeps anybody else out; each one's deadlines
// count from its arrival. Their number is bounded in total and per source (the limits of
// `ShareTuning`); a newcomer over a bound takes the place of another connection as the door
// chooses (admission.hpp), whose connection is shut down at once, or is closed as it arrives when
// no place may be taken. Connections whose place was taken still end on their threads; there are
// never more of them than places, so threads and descriptors stay within twice the bounds. A peer
// that signs in is handed to the server thread, which runs let-in sessions one at a time; one
// that signs in while a session runs is told this computer is busy; one that signs in while the
// session before it is winding down (its link has ended) waits for it, briefly.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admission.hpp"
#include "context.hpp"
#include "sign_in.hpp"
#include "tavrik-base/channel.hpp"
#include "tavrik-net/transport.hpp"

namespace tavrik_session::share {

using Transport = std::unique_ptr<tavrik_net::transport::Transport>;

// A peer that signed in and may start its session, for the server thread. It has not been told
// of its grant yet.
struct SignedIn {
  Identified peer;
  Permissions grant;
};

// What a signed-in peer's thread is told about starting its session.
enum class SessionClaim {
  Granted,  // the session is this peer's: hand it to the server thread
  Busy,     // another session runs
  Closed,   // the server takes nobody any more
  Taken,    // a newcomer took this peer's place meanwhile, and its connection is shut down
};

// One connection signing in: where it counts, how far it got, and a way to shut it down from
// another thread. The fields other than the latch's are the sign-ins' (under their mutex).
struct Place {
  // Shuts the connection down when its place is taken: its reading half registers here while it
  // is open (`opened`, `closing`), so that the shutdown never reaches a descriptor already closed
  // and given to something else, and one taken before it opened is shut down as it opens.
  class Latch {
   public:
    void opened(tavrik_net::transport::TransportReader* reader);
    void closing();
    void shut();

   private:
    std::mutex mutex_;
    tavrik_net::transport::TransportReader* reader_ = nullptr;
    bool shut_ = false;
  };

  std::string source;  // what it counts against (relayed ones apart from direct ones)
  std::string where;   // the same as a person reads it
  bool relayed = false;
  std::chrono::steady_clock::time_point arrived;  // its deadlines count from here
  Stage stage = Stage::Connecting;
  std::chrono::steady_clock::time_point since;    // when it reached its stage
  bool taken = false;  // given to a newcomer: no longer counted, its thread is ending
  bool kept = false;   // handed to the server thread as a session
  Latch latch;
};

class SignIns : public std::enable_shared_from_this<SignIns> {
 public:
  explicit SignIns(std::shared_ptr<const ServeGround> ground);

  // Starts the connection's sign-in on a thread of its own, or closes it at once when the bounds
  // are reached. False (the connection closed) once the server takes no more connections.
  bool admit(Transport transport, const tavrik_base::Sender<SignedIn>& let_in);

  // The one session slot, claimed by a peer that signed in: Granted when it was free, and then the
  // peer is already in the server's queue (moved from) and its place can no longer be taken;
  // otherwise the peer is left as it was. A session whose link has ended is over but for its
  // closing steps: the claim waits for them until `deadline` at most (and a few seconds at most).
  SessionClaim hand_over(Place& place, SignedIn& peer, const tavrik_base::Sender<SignedIn>& let_in,
                         std::chrono::steady_clock::time_point deadline);
  // Whether a session runs that a peer signing in now would be turned away for: one is let in
  // and its link has not ended.
  bool busy() const;
  // The session handed over has ended; with `last`, no further connection is taken (the
  // server's session limit). Gives whether nothing is signing in either: the server is idle.
  bool session_over(bool last);
  // From now on every connection is closed as it arrives and no session can be claimed.
  void close();

  // Waits until every sign-in has ended (once the server's stop flag is set, each ends within a
  // step of its wait); false when some still run at `deadline`.
  bool wait_for_none(std::chrono::steady_clock::time_point deadline);

 private:
  // Under the mutex: a place for `place`, perhaps taken from another; false when there is none.
  // `crowded` is set to what the console is told the first time the door is full.
  bool seat(const std::shared_ptr<Place>& place, std::optional<std::string>& crowded);
  // One sign-in ended (its thread is about to); gives whether the server is idle now, and
  // whether its place had been taken.
  struct Released {
    bool idle = false;
    bool taken = false;
  };
  Released release(Place& place);
  void progressed(Place& place, Stage stage);
  // Under the mutex: a session was claimed and its link has not ended.
  bool session_running() const;
  // The body of one sign-in's thread.
  void run(Transport transport, const std::shared_ptr<Place>& place, const tavrik_base::Sender<SignedIn>& let_in);
  // The connection's handshakes and sign-in, and its hand-over; gives the refusal to tell, if
  // it was refused.
  std::optional<ShareEvent> serve(Transport transport, const std::shared_ptr<Place>& place,
                                  const tavrik_base::Sender<SignedIn>& let_in, ServeContext& ctx);

  std::shared_ptr<const ServeGround> ground_;
  mutable std::mutex mutex_;
  std::condition_variable none_left_;
  std::condition_variable session_free_;  // the session slot was freed, the server closed, or a place taken
  std::vector<std::shared_ptr<Place>> places_;  // counted against the bounds, in arrival order
  std::size_t leaving_ = 0;                     // taken, their threads still ending
  bool session_ = false;  // a let-in session runs, or has been claimed
  std::weak_ptr<tavrik_net::link::Link> session_link_;  // that session's, whose end begins its closing
  bool closed_ = false;
  bool told_crowded_ = false;  // the console heard that connections are turned away (until idle again)
};

// What brings connections in (the accept thread, each relay registration) hands them to: the
// server's sign-ins, or a plain channel where a test plays the server.
class TransportSender {
 public:
  TransportSender(std::shared_ptr<SignIns> sign_ins, tavrik_base::Sender<SignedIn> let_in)
      : sign_ins_(std::move(sign_ins)), let_in_(std::move(let_in)) {}
  TransportSender(tavrik_base::Sender<Transport> channel) : channel_(std::move(channel)) {}

  // See SignIns::admit; false once nobody takes connections any more.
  bool send(Transport transport) const {
    if (sign_ins_) return sign_ins_->admit(std::move(transport), let_in_);
    return channel_.send(std::move(transport));
  }

 private:
  std::shared_ptr<SignIns> sign_ins_;
  // Never sent on here: the server thread learns that nothing brings connections in any more
  // when every holder of a copy (the sources, and the sign-ins they started) is gone.
  tavrik_base::Sender<SignedIn> let_in_;
  tavrik_base::Sender<Transport> channel_;
};

}  // namespace tavrik_session::share
