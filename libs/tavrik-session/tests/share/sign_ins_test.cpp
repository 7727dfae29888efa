// Connections that are not let in yet are served side by side and bounded: strangers who connect
// and say nothing, or stop at the password prompt, cannot keep a viewer out; one over a bound is
// closed as it arrives; each connection's deadlines count from its own arrival; and only let-in
// sessions are one at a time, a second viewer that signs in being told the host is busy.

#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/test_host.hpp"
#include "tavrik-net/tcp.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_net::tcp::Socket;
using tavrik_proto::access::AuthOutcome;
using tavrik_session::share::ShareEvent;
using tavrik_session::testing::AuthMethod;
using tavrik_session::testing::connect_from;
using tavrik_session::testing::Control;
using tavrik_session::testing::password_policy;
using tavrik_session::testing::Permissions;
using tavrik_session::testing::ScriptedViewer;
using tavrik_session::testing::test_identity;
using tavrik_session::testing::TestHost;
using tavrik_session::testing::ViewerOptions;
using Clock = std::chrono::steady_clock;
using tavrik_session::testing::Duration;

constexpr Permissions kView{Permissions::VIEW};

// What the host did with a connection that has sent nothing: it speaks first when it serves one
// (the secure transport's opening bytes), and closes one it turns away without a word.
enum class Fate { Served, Closed, Nothing };

Fate fate_of(const Socket& socket, Duration wait = 5s) {
  pollfd p{socket.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())) <= 0) {
    return Fate::Nothing;
  }
  char byte[16];
  return ::recv(socket.get(), byte, sizeof byte, MSG_DONTWAIT) > 0 ? Fate::Served : Fate::Closed;
}

// Waits until the host has closed `socket` (after it spoke, if it did); false when it has not by
// `deadline`.
bool closed_by(const Socket& socket, Clock::time_point deadline) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    pollfd p{socket.get(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char bytes[256];
    if (::recv(socket.get(), bytes, sizeof bytes, MSG_DONTWAIT) <= 0) return true;
  }
}

std::vector<Socket> silent_connections(const TestHost& host, std::string_view source, int count) {
  std::vector<Socket> sockets;
  for (int i = 0; i < count; ++i) {
    auto socket = connect_from(source, host.address());
    EXPECT_TRUE(socket) << socket.error();
    if (socket) sockets.push_back(std::move(*socket));
  }
  return sockets;
}

// A stranger that completes the secure handshake and then stops at the password prompt.
std::expected<ScriptedViewer, std::string> stalled_at_the_prompt(const TestHost& host, std::string_view source) {
  auto socket = connect_from(source, host.address());
  if (!socket) return std::unexpected(socket.error());
  auto transport = tavrik_net::tcp::TcpTransport::adopt(std::move(*socket), tavrik_net::transport::Route::LocalNetwork);
  if (!transport) return std::unexpected(transport.error().text());
  ViewerOptions stranger;
  stranger.identity = test_identity(0x66);
  auto viewer = ScriptedViewer::over(std::move(*transport), stranger);
  if (viewer && !viewer->challenge()) return std::unexpected(std::string("no challenge"));
  return viewer;
}

TEST(SignIns, StrangersFromOneSourceCannotKeepAViewerOut) {
  TestHost host(password_policy("right"), [](auto& o) { o.tuning.sign_ins_per_source = 4; });
  auto stalled = stalled_at_the_prompt(host, "127.0.0.2");
  ASSERT_TRUE(stalled) << stalled.error();
  // Three more from there fill its share; the rest are closed as they arrive.
  auto silent = silent_connections(host, "127.0.0.2", 10);
  int served = 0, closed = 0;
  for (const auto& socket : silent) {
    const Fate fate = fate_of(socket);
    served += fate == Fate::Served;
    closed += fate == Fate::Closed;
  }
  EXPECT_EQ(served, 3);
  EXPECT_EQ(closed, 7);

  // Every stranger's deadline is seconds away; the viewer does not wait for any of them.
  const auto start = Clock::now();
  auto viewer = tavrik_session::testing::let_in(host, "right", kView);
  ASSERT_TRUE(viewer) << viewer.error();
  EXPECT_LT(Clock::now() - start, 8s);
  EXPECT_EQ(host.handle().granted(), kView);

  // The person at this computer heard once that connections were turned away.
  int told = 0;
  for (const auto& event : host.skipped) {
    if (const auto* info = event.as<ShareEvent::Info>()) {
      told += info->text == "4 connections from 127.0.0.2 are signing in at once, the most from one place; more "
                            "from there are closed as they arrive until some have finished";
    }
  }
  EXPECT_EQ(told, 1);
}

// With every place taken, a viewer from an address of its own takes a place from the source that
// holds the most: the one that got least far there, not the lone stranger elsewhere that got less
// far still, nor the others of that source.
TEST(SignIns, AtTheBoundInTotalAViewerTakesAPlaceFromTheSourceThatHoldsTheMost) {
  TestHost host(password_policy("right"), [](auto& o) { o.tuning.sign_ins = 4; });
  auto lone = silent_connections(host, "127.0.0.3", 1);
  ASSERT_EQ(fate_of(lone[0]), Fate::Served);
  std::vector<ScriptedViewer> crowd;
  for (int i = 0; i < 3; ++i) {
    auto stalled = stalled_at_the_prompt(host, "127.0.0.2");
    ASSERT_TRUE(stalled) << stalled.error();
    crowd.push_back(std::move(*stalled));
  }
  // The door is full: today's viewer would have been closed as it arrived.
  auto viewer = tavrik_session::testing::let_in(host, "right", kView);
  ASSERT_TRUE(viewer) << viewer.error();

  // The crowd's first went, at once, and the host said why.
  EXPECT_TRUE(crowd[0].ended(5s));
  EXPECT_FALSE(crowd[1].ended(0ms));
  EXPECT_FALSE(crowd[2].ended(0ms));
  char byte;
  EXPECT_LT(::recv(lone[0].get(), &byte, 1, MSG_DONTWAIT), 0) << "the lone stranger kept its place";
  // Told as the viewer came in, or soon after.
  std::optional<ShareEvent::Refused> refused;
  for (const auto& event : host.skipped) {
    if (const auto* r = event.as<ShareEvent::Refused>()) refused = *r;
  }
  if (!refused) refused = host.next<ShareEvent::Refused>();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->address.starts_with("127.0.0.2:")) << refused->address;
  EXPECT_EQ(refused->reason, "closed to make room for another connection: too many were signing in at once");
  int told = 0;
  for (const auto& event : host.skipped) {
    if (const auto* info = event.as<ShareEvent::Info>()) told += info->text.starts_with("4 connections are signing in");
  }
  EXPECT_EQ(told, 1);
}

// A source that holds one place fewer than the most does not take from it (the two would only
// trade places), and one whose place went to a newcomer is not given it back at once.
TEST(SignIns, ACrowdSourceNearTheMostIsClosedAtTheFullDoor) {
  TestHost host(password_policy("right"), [](auto& o) { o.tuning.sign_ins = 3; });
  auto crowd = silent_connections(host, "127.0.0.2", 2);
  auto other = silent_connections(host, "127.0.0.3", 1);
  for (const auto& socket : crowd) ASSERT_EQ(fate_of(socket), Fate::Served);
  ASSERT_EQ(fate_of(other[0]), Fate::Served);
  auto again = silent_connections(host, "127.0.0.3", 1);
  EXPECT_EQ(static_cast<int>(fate_of(again[0])), static_cast<int>(Fate::Closed));
  char byte;
  for (const auto& socket : crowd) EXPECT_LT(::recv(socket.get(), &byte, 1, MSG_DONTWAIT), 0);
}

// Connections that arrive together are each given the handshake's time from their arrival, not
// one after the other.
TEST(SignIns, EachConnectionsDeadlineCountsFromItsArrival) {
  TestHost host(password_policy("right"), [](auto& o) { o.handshake = 1s; });
  const auto start = Clock::now();
  auto silent = silent_connections(host, "127.0.0.2", 6);
  for (const auto& socket : silent) EXPECT_TRUE(closed_by(socket, start + 4s));
}

// A stop does not wait for strangers' handshake deadlines, and leaves none of them served.
TEST(SignIns, StoppingWhileStrangersAreSilentIsPromptAndClosesThem) {
  TestHost host(password_policy("right"));
  auto silent = silent_connections(host, "127.0.0.2", 4);
  for (const auto& socket : silent) ASSERT_EQ(fate_of(socket), Fate::Served);
  const auto start = Clock::now();
  host.stop();
  EXPECT_LT(Clock::now() - start, 5s);  // their deadlines are 10 s away
  for (const auto& socket : silent) EXPECT_TRUE(closed_by(socket, Clock::now() + 1s));
}

// Only sessions are one at a time: a viewer that signs in while another's session runs is told
// the host is busy at once, and that session goes on as it was.
TEST(SignIns, AViewerThatSignsInDuringASessionIsToldTheHostIsBusy) {
  TestHost host(password_policy("right"));
  auto first = tavrik_session::testing::let_in(host, "right", kView);
  ASSERT_TRUE(first) << first.error();

  ViewerOptions second_options;
  second_options.identity = test_identity(0x52);
  auto second = host.connect(second_options);
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(second->challenge());
  const auto proof = second->proof("right");
  const auto asked_at = Clock::now();
  ASSERT_TRUE(second->send_request(AuthMethod::Password, kView, proof));
  EXPECT_EQ(second->ended(), "the peer ended the session: Refused, busy");
  // At once: only a session that is closing is waited for (for a few seconds at most).
  EXPECT_LT(Clock::now() - asked_at, 2s);
  auto refused = host.next<ShareEvent::Refused>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, "this computer is busy with another session");
  ASSERT_TRUE(refused->peer);
  EXPECT_EQ(refused->peer->short_id, test_identity(0x52)->device_id.short_id());

  EXPECT_EQ(host.handle().granted(), kView);
  EXPECT_TRUE(host.handle().counters().live.load());
  EXPECT_FALSE(first->ended(200ms));
  first->link().shutdown(tavrik_net::link::ByeReason::Closed, "done");
  ASSERT_TRUE(host.next<ShareEvent::Ended>());
  // The host is free by the time the end is heard, not a moment later: the next viewer is let in.
  EXPECT_EQ(host.handle().granted(), Permissions{});
  auto third = tavrik_session::testing::let_in(host, "right", kView, second_options);
  ASSERT_TRUE(third) << third.error();
}

// While a session runs, a viewer that asks the person at this computer is told at once that the
// host is busy: nobody is asked about a viewer who would be turned away whatever they answered.
TEST(SignIns, NobodyIsAskedAboutAViewerWhileASessionRuns) {
  TestHost host(password_policy("right"));
  auto first = tavrik_session::testing::let_in(host, "right", kView);
  ASSERT_TRUE(first) << first.error();
  host.skipped.clear();

  ViewerOptions second_options;
  second_options.identity = test_identity(0x55);
  auto second = host.connect(second_options);
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(second->challenge());
  ASSERT_TRUE(second->send_request(AuthMethod::Prompt, kView));
  auto result = second->next_control<Control::AuthResult>();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, AuthOutcome::Denied);
  EXPECT_EQ(result->detail, "this computer is busy with another session");
  auto refused = host.next<ShareEvent::Refused>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, "this computer is busy with another session");
  for (const auto& event : host.skipped) EXPECT_FALSE(event.is<ShareEvent::AccessRequest>());
  EXPECT_FALSE(first->ended(200ms));
}

// Two viewers wait for the person at this computer at the same time; the one answered first gets
// the session, and the other, let in later, is told the host is busy. The session's cells are the
// first one's throughout.
TEST(SignIns, TwoQuestionsAtOnceAndTheSessionGoesToTheFirstAnswered) {
  TestHost host(password_policy("right"));
  std::vector<ScriptedViewer> viewers;
  for (std::uint8_t seed : {0x53, 0x54}) {
    ViewerOptions options;
    options.identity = test_identity(seed);
    auto viewer = host.connect(options);
    ASSERT_TRUE(viewer) << viewer.error();
    ASSERT_TRUE(viewer->challenge());
    ASSERT_TRUE(viewer->send_request(AuthMethod::Prompt, Permissions{Permissions::VIEW | Permissions::INPUT}));
    viewers.push_back(std::move(*viewer));
  }
  std::vector<ShareEvent::AccessRequest> asked;
  for (int i = 0; i < 2; ++i) {
    auto request = host.next<ShareEvent::AccessRequest>();
    ASSERT_TRUE(request);
    asked.push_back(std::move(*request));
  }
  const auto short_id = [](std::uint8_t seed) { return test_identity(seed)->device_id.short_id(); };
  auto& later = asked[0].request.peer.short_id == short_id(0x54) ? asked[0] : asked[1];
  auto& sooner = &later == &asked[0] ? asked[1] : asked[0];

  later.request.consent.answer(Permissions{Permissions::VIEW | Permissions::INPUT});
  auto connected = host.next<ShareEvent::Connected>();
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->peer.short_id, short_id(0x54));
  sooner.request.consent.answer(kView);
  auto refused = host.next<ShareEvent::Refused>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, "this computer is busy with another session");
  EXPECT_EQ(viewers[0].ended(), "the peer ended the session: Refused, busy");

  auto result = viewers[1].next_control<Control::AuthResult>();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, AuthOutcome::Granted);
  EXPECT_EQ(host.handle().granted(), (Permissions{Permissions::VIEW | Permissions::INPUT}));
  EXPECT_EQ(host.handle().counters().refused.load(), 1u);
  viewers[1].link().shutdown(tavrik_net::link::ByeReason::Closed, "done");
  auto ended = host.next<ShareEvent::Ended>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->counters.sessions_let_in, 0u);  // counted once it is over
  ASSERT_TRUE(host.next<ShareEvent::Waiting>());
  EXPECT_EQ(host.handle().counters().sessions_let_in.load(), 1u);
}

// The host's answer to a viewer that signs in by `method` (with `proof`, a password's), its
// challenge read already; the person at the host says yes at once when asked. What the link's
// end said when no answer came.
std::expected<Control::AuthResult, std::string> signed_in_by(TestHost& host, ScriptedViewer& viewer,
                                                            AuthMethod method,
                                                            const tavrik_crypto::password::Proof& proof) {
  if (method == AuthMethod::Password) {
    if (auto result = viewer.request(method, kView, proof)) return *result;
  } else if (viewer.send_request(method, kView)) {
    // Asked, or refused before anybody was.
    for (;;) {
      auto event = host.next_event();
      if (!event || event->is<ShareEvent::Refused>()) break;
      if (auto* asked = event->as<ShareEvent::AccessRequest>()) {
        asked->request.consent.answer(kView);
        break;
      }
    }
    if (auto result = viewer.next_control<Control::AuthResult>()) return *result;
  }
  return std::unexpected(viewer.ended().value_or("no answer"));
}

// Viewers that come one after another, each the moment the last one's session ended, are all let
// in, by password or by asking the person here: a sign-in that completes while the session
// before it is still closing waits for it rather than hearing that the host is busy. Each viewer
// reads its challenge and makes its proof while the session before it runs, so that its request
// reaches the host while that session is being closed.
TEST(SignIns, TheNextViewerIsLetInTheMomentTheSessionBeforeEnds) {
  TestHost host(password_policy("right"));
  auto first = tavrik_session::testing::let_in(host, "right", kView);
  ASSERT_TRUE(first) << first.error();
  std::optional<ScriptedViewer> current = std::move(*first);
  constexpr int kViewers = 8;
  int let_in = 1;
  std::vector<std::string> turned_away;
  for (int i = 1; i < kViewers; ++i) {
    ViewerOptions options;
    options.identity = test_identity(static_cast<std::uint8_t>(0x70 + i));
    auto next = host.connect(options);
    ASSERT_TRUE(next) << next.error();
    ASSERT_TRUE(next->challenge());
    const auto proof = next->proof("right");
    current->link().shutdown(tavrik_net::link::ByeReason::Closed, "done");
    current.reset();
    auto result = signed_in_by(host, *next, i % 2 == 0 ? AuthMethod::Password : AuthMethod::Prompt, proof);
    if (result && result->outcome == AuthOutcome::Granted) {
      ++let_in;
      ASSERT_TRUE(host.next<ShareEvent::Connected>());
      current = std::move(*next);
      continue;
    }
    turned_away.push_back(result ? result->detail : result.error());
    ASSERT_TRUE(host.next<ShareEvent::Ended>());
    auto again = tavrik_session::testing::let_in(host, "right", kView);  // the host is free now
    ASSERT_TRUE(again) << again.error();
    current = std::move(*again);
  }
  EXPECT_EQ(let_in, kViewers) << "turned away: " << fmt::format("{}", fmt::join(turned_away, "; "));
}

}  // namespace
