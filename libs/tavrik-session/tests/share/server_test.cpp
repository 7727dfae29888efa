// The share server as its console sees it: waiting, connections that fail, the session limit,
// the accept loop under errors, threads that cannot start, and stopping by dropping the handle.

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "support/test_host.hpp"
#include "tavrik-base/os_error.hpp"
#include "tavrik-base/thread.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_session::share::ShareEvent;
using tavrik_session::testing::AuthMethod;
using tavrik_session::testing::password_policy;
using tavrik_session::testing::Permissions;
using tavrik_session::testing::test_identity;
using tavrik_session::testing::TestHost;
using tavrik_session::testing::ViewerOptions;
using Clock = std::chrono::steady_clock;

// Signs a scripted viewer in with the test password and waits for the host to announce it.
void let_in(TestHost& host, tavrik_session::testing::ScriptedViewer& viewer) {
  auto result = viewer.sign_in_with_password("right", Permissions{Permissions::VIEW});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->outcome, tavrik_proto::access::AuthOutcome::Granted) << result->detail;
  ASSERT_TRUE(host.next<ShareEvent::Connected>());
}

TEST(ShareServer, AnIdleServerWaitsOnceAndStopsAtOnceWhenDropped) {
  TestHost host(password_policy("right"));
  int waiting = 0;
  std::optional<ShareEvent::Reachability> reachability;
  // Three of the server's turns pass with nobody coming.
  while (auto event = host.next_event(700ms)) {
    if (event->is<ShareEvent::Waiting>()) ++waiting;
    else if (auto* r = event->as<ShareEvent::Reachability>()) reachability = *r;
    else ADD_FAILURE() << "unexpected event " << event->value.index();
  }
  EXPECT_EQ(waiting, 1);
  ASSERT_TRUE(reachability);
  EXPECT_TRUE(reachability->warn);
  EXPECT_FALSE(reachability->address);
  EXPECT_TRUE(reachability->text.starts_with("This machine cannot work out how it looks from outside, and"));

  const auto start = Clock::now();
  host.stop();
  EXPECT_LT(Clock::now() - start, 300ms);
}

// The socket closes at the end of its block without sending a byte, so the server's handshake
// fails before any Hello has named the peer.
TEST(ShareServer, AConnectionThatFailsBeforeThePeerIsKnownIsRefusedWithoutASummary) {
  TestHost host(password_policy("right"));
  ASSERT_TRUE(host.next<ShareEvent::Waiting>());
  {  // a port scanner: connects and leaves
    auto socket = tavrik_net::tcp::connect_socket(host.address(), 5s);
    ASSERT_TRUE(socket) << socket.error().text();
  }
  auto connecting = host.next<ShareEvent::Connecting>();
  ASSERT_TRUE(connecting);
  EXPECT_TRUE(connecting->address.starts_with("127.0.0.1:"));
  auto refused = host.next<ShareEvent::Refused>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->address, connecting->address);
  EXPECT_FALSE(refused->reason.empty());
  // No peer is attached to the refusal, and the host's event stream carries no summary for this
  // connection.
  EXPECT_FALSE(refused->peer);
  ASSERT_TRUE(host.next<ShareEvent::Waiting>());  // one more after each connection
  // The refused counter rises once for this failed connection.
  EXPECT_EQ(host.handle().counters().refused.load(), 1u);
}

TEST(ShareServer, TheSessionLimitCountsOnlyPeersThatWereLetIn) {
  // With sessions = 2 the server lets in two sessions and then stops by itself, as the Stopped
  // event further down shows without any host.stop().
  TestHost host(password_policy("right"), [](auto& o) { o.sessions = 2; });
  {
    auto first = host.connect();
    ASSERT_TRUE(first) << first.error();
    let_in(host, *first);
  }
  ASSERT_TRUE(host.next<ShareEvent::Ended>());
  {
    // The claimed id is a different test identity's device id from the viewer's own, so the host
    // refuses this viewer after the handshake.
    ViewerOptions lying;
    lying.claimed_id = test_identity(0x77)->device_id;
    auto refused = host.connect(lying);
    ASSERT_TRUE(refused) << refused.error();
    // The viewer sees its session end because the host closed the connection.
    ASSERT_TRUE(refused->ended());
  }
  ASSERT_TRUE(host.next<ShareEvent::Refused>());
  {
    auto second = host.connect();
    ASSERT_TRUE(second) << second.error();
    let_in(host, *second);
  }
  ASSERT_TRUE(host.next<ShareEvent::Ended>());
  // The second let-in session used up the limit, so the server stops on its own after it ends.
  ASSERT_TRUE(host.next<ShareEvent::Stopped>());
  EXPECT_TRUE(host.handle().stopped());
  // Two sessions let in and one refusal: the refused viewer did not use up one of the two places.
  EXPECT_EQ(host.handle().counters().sessions_let_in.load(), 2u);
  EXPECT_EQ(host.handle().counters().refused.load(), 1u);
  // Stopping a server that has already stopped returns at once.
  host.stop();  // neither hangs nor connects anywhere
}

// accept(2) that first fails in the given ways, then hands over one end of a socket pair (a
// connection whose Nagle switch cannot be set), then accepts for real.
struct FlakyAccept {
  // State sits behind a shared_ptr so the copy handed to the server's tuning and the test's copy
  // share one queue, flag and call count. The mutex covers errors and socket_pair_given because
  // accept runs on the server's thread, while calls is atomic so the test can read it without the
  // lock.
  struct State {
    std::mutex mutex;
    std::deque<int> errors;
    bool socket_pair_given = false;
    std::atomic<int> calls{0};
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  // Each call first pops one queued errno and returns -1. Once the queue is empty, the first call
  // hands over a socket pair end, and every later call is a real accept4 on the listener.
  int operator()(int listener, sockaddr* address, socklen_t* length) const {
    state->calls.fetch_add(1);
    std::lock_guard lock(state->mutex);
    if (!state->errors.empty()) {
      errno = state->errors.front();
      state->errors.pop_front();
      return -1;
    }
    if (!state->socket_pair_given) {
      state->socket_pair_given = true;
      int pair[2];
      // If socketpair fails, -1 goes back with socketpair's own errno. On success the other end is
      // closed at once, so the server gets a connection whose peer is already gone.
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
      ::close(pair[1]);
      *length = 0;
      return pair[0];
    }
    return ::accept4(listener, address, length, SOCK_CLOEXEC);
  }
};

TEST(ShareServer, TheAcceptLoopOutlivesErrorsThatPass) {
  FlakyAccept accept;
  // Six failures, one per call, then the socket pair. The 5 ms accept_pause keeps the waits
  // between retries short.
  accept.state->errors = {EMFILE, ENFILE, ECONNABORTED, ENOBUFS, EINTR, EPROTO};
  TestHost host(password_policy("right"), [&](auto& o) {
    o.tuning.accept = accept;
    o.tuning.accept_pause = 5ms;
  });
  auto viewer = host.connect();
  ASSERT_TRUE(viewer) << viewer.error();
  let_in(host, *viewer);
  // At least eight calls: the six failures, the socket pair, and the real accept that brought in
  // the viewer.
  EXPECT_GE(accept.state->calls.load(), 8);
}

TEST(ShareServer, AListenerThatCannotBeUsedEndsTheServer) {
  FlakyAccept accept;
  // Unlike the failures in the test above, EBADF ends the accept loop instead of being retried.
  accept.state->errors = {EBADF};
  TestHost host(password_policy("right"), [&](auto& o) { o.tuning.accept = accept; });
  auto socket = tavrik_net::tcp::connect_socket(host.address(), 5s);  // makes the listener readable
  auto failed = host.next<ShareEvent::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "nothing is listening for peers any more");
  // Stopped is the very next event after Failed, with nothing in between.
  auto last = host.next_event();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->is<ShareEvent::Stopped>());
}

TEST(ShareServer, AHelperThreadThatCannotStartEndsTheServerThroughItsOrdinaryEnd) {
  tavrik_base::testing::fail_next_spawns(1, 1);  // the server thread starts, its accept thread does not
  TestHost host(password_policy("right"));
  auto failed = host.next<ShareEvent::Failed>();
  ASSERT_TRUE(failed);
  // The failed spawn reports EAGAIN, and its OS text becomes the server's failure text.
  EXPECT_EQ(failed->text, tavrik_base::os_error_text(EAGAIN));
  auto last = host.next_event();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->is<ShareEvent::Stopped>());
  EXPECT_TRUE(host.handle().stopped());
  // Nothing holds the port any more.
  EXPECT_FALSE(tavrik_net::tcp::connect_socket(host.address(), 1s));
  // With the server gone, the event channel is closed, so recv_for reports disconnected instead of
  // waiting out the 5 s.
  EXPECT_EQ(host.handle().events().recv_for(5s).error(), tavrik_base::RecvError::disconnected);
}

TEST(ShareServer, AServerThreadThatCannotStartLeavesTheEventsClosed) {
  // This time the server thread itself fails to start, so no event is ever sent.
  tavrik_base::testing::fail_next_spawns(1);
  TestHost host(password_policy("right"));
  EXPECT_EQ(host.handle().events().recv_for(5s).error(), tavrik_base::RecvError::disconnected);
  // With no server running, a command gets the same answer as when nobody is connected.
  EXPECT_EQ(host.handle().command(tavrik_session::share::ShareCommand::Say{"hello"}).error(), "nobody is connected");
}

TEST(ShareServer, DroppingTheHandleDuringAPromptEndsTheQuestionPromptly) {
  TestHost host(password_policy("right"));  // the prompt would wait 30 s
  auto viewer = host.connect();
  ASSERT_TRUE(viewer) << viewer.error();
  ASSERT_TRUE(viewer->challenge());
  // A Prompt request leaves the sign-in waiting on the person at the host, and the AccessRequest
  // event shows that the question is open.
  ASSERT_TRUE(viewer->send_request(AuthMethod::Prompt, Permissions{Permissions::VIEW}));
  ASSERT_TRUE(host.next<ShareEvent::AccessRequest>());
  const auto start = Clock::now();
  host.stop();
  // The 10 s bound is well under the prompt's 30 s, so stopping ends the open question instead of
  // waiting for it.
  EXPECT_LT(Clock::now() - start, 10s);
  // The viewer was never let in, so it hears Refused rather than Closed.
  EXPECT_EQ(viewer->ended(), "the peer ended the session: Refused, the share was stopped");
}

}  // namespace
