// The host's dials, as a viewer that breaks the rules drives them: what an open request costs
// while its connect is under way, and what the viewer hears of a connection that could not run.

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavrik-base/thread.hpp"

namespace {

using namespace tunnel_testing;
using tavrik_proto::tunnel::TunnelMessage;
using tavrik_session::tunnel::kMaxConnections;

const TunnelMessage kTooMany = TunnelMessage::Failed{"too many forwarded connections are already open"};

// Opens connection `id` to 127.0.0.1:`port` and gives the host's answer to it, skipping answers
// to earlier requests.
std::optional<TunnelMessage> ask(Driver& viewer, std::uint16_t id, std::uint16_t port) {
  if (!viewer.send(id, TunnelMessage::Open{"127.0.0.1", port})) return std::nullopt;
  auto answer = viewer.next();
  while (answer && answer->id != id) answer = viewer.next();
  if (!answer) return std::nullopt;
  return std::move(answer->message);
}

// Open towards a target that never answers, then Close at once, over and over: each dial given
// up still holds its place until its connect ends, so the host holds at most 64 of them (and as
// many threads), refuses what comes meanwhile, and serves again once they have ended.
TEST(HostDials, AViewerThatOpensAndClosesAtOnceCannotPileDialsUp) {
  ForwarderOptions options;
  options.connect_timeout = 3s;
  Session session(options, false, true);
  ASSERT_TRUE(session.ok());
  Driver viewer{session.viewer.link};
  HangingTarget hanging;
  Server server(echo);

  constexpr std::uint16_t kChurn = 300;
  for (std::uint16_t id = 0; id < kChurn; ++id) {
    ASSERT_TRUE(viewer.send(id, TunnelMessage::Open{"127.0.0.1", hanging.port}));
    ASSERT_TRUE(viewer.send(id, TunnelMessage::Close{}));
  }
  // The host has seen every request by the time it answers the next one.
  EXPECT_EQ(ask(viewer, kChurn, server.port()), kTooMany);
  EXPECT_EQ(session.host.forwarder->open_count(), kMaxConnections);
  EXPECT_LE(tunnel_threads(), kMaxConnections);

  ASSERT_TRUE(eventually([&] { return session.host.forwarder->open_count() == 0; }));
  EXPECT_EQ(ask(viewer, kChurn + 1, server.port()), TunnelMessage(TunnelMessage::Opened{}));
}

// The host connected and said so, but the connection's thread could not start: the viewer hears
// that the connection ended, and the request is not dialled a second time.
TEST(HostDials, AConnectionWhoseThreadCannotStartEndsAndIsNotDialledAgain) {
  Session session({}, false, true);
  ASSERT_TRUE(session.ok());
  Driver viewer{session.viewer.link};
  Server server(echo);

  tavrik_base::testing::fail_next_spawns(1);
  auto answer = ask(viewer, 1, server.port());
  ASSERT_TRUE(answer);
  if (answer->is<TunnelMessage::Opened>()) {
    auto then = viewer.next();
    ASSERT_TRUE(then);
    EXPECT_EQ(then->id, 1);
    EXPECT_EQ(then->message, TunnelMessage(TunnelMessage::Close{}));
  } else {
    // Found before the answer went: refused instead.
    EXPECT_EQ(answer, TunnelMessage(TunnelMessage::Failed{"the forwarded connection could not be split"}));
  }
  EXPECT_FALSE(viewer.next(300ms)) << "nothing more of it";

  // The next request carries bytes; the server accepts in order, so by the time they come back it
  // has accepted everything dialled before.
  ASSERT_EQ(ask(viewer, 2, server.port()), TunnelMessage(TunnelMessage::Opened{}));
  ASSERT_TRUE(viewer.send(2, TunnelMessage::Data{{'h', 'i'}}));
  auto back = viewer.next();
  while (back && !back->message.is<TunnelMessage::Data>()) back = viewer.next();
  ASSERT_TRUE(back);
  EXPECT_EQ(server.accepted(), 2u) << "each request dialled once";
}

}  // namespace
