// The host's dials, as a viewer that breaks the rules drives them: what an open request costs
// while its connect is under way.

#include <gtest/gtest.h>

#include "support.hpp"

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

}  // namespace
