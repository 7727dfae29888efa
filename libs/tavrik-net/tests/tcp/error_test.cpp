/*
 * Checks the texts users see for network errors and routes. Each NetError factory renders a fixed
 * message. OS codes for a wait that found nothing become TimedOut, while other codes stay Io with
 * the operation, the system's wording and the code number. Every Route has its own path text.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "tavrik-net/error.hpp"
#include "tavrik-net/transport.hpp"

namespace {

using tavrik_net::NetError;
using tavrik_net::transport::Route;

TEST(NetError, EveryKindHasItsText) {
  using tavrik_proto::wire::ProtoError;
  struct Row {
    NetError error;
    std::string text;
  };
  // The protocol row shows the peer's version first and this build's second: version_mismatch(0,
  // 1) reads "peer speaks 0, this build speaks 1".
  const Row rows[] = {
      {NetError::timed_out(), "timed out"},
      {NetError::link_closed("the link is closed"), "link closed: the link is closed"},
      {NetError::unreachable("host:99999", "cannot resolve: invalid port value"),
       "cannot reach host:99999: cannot resolve: invalid port value"},
      {NetError::protocol(ProtoError::version_mismatch(0, 1)),
       "protocol error: no common protocol version: peer speaks 0, this build speaks 1"},
      {NetError::message("whatever answered on that address is not Tavrik"),
       "whatever answered on that address is not Tavrik"},
      {NetError::failed("split an encrypted transport", "it has already been split"),
       "cannot split an encrypted transport: it has already been split"},
      {NetError::io("send", tavrik_base::OsError::from_code(EPIPE)), "send: Broken pipe (os error 32)"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so one wrong text still lets the remaining rows be checked.
  for (const auto& row : rows) EXPECT_EQ(row.error.text(), row.text);
}

TEST(NetError, WaitsThatFoundNothingBecomeTimedOut) {
  for (int code : {EAGAIN, EWOULDBLOCK, ETIMEDOUT}) {
    EXPECT_TRUE(tavrik_net::error::from_os("receive", code).is<NetError::TimedOut>()) << code;
  }
  // A reset is a real socket failure, not a timeout, so it keeps the Io kind and its "operation:
  // wording (os error N)" text.
  auto refused = tavrik_net::error::from_os("receive", ECONNRESET);
  ASSERT_TRUE(refused.is<NetError::Io>());
  EXPECT_EQ(refused.text(), "receive: Connection reset by peer (os error 104)");
}

TEST(Route, PathTextsNameEveryRoute) {
  const std::pair<Route, const char*> rows[] = {
      {Route::LocalNetwork, "L0 direct on the local network"},
      {Route::Ipv6, "L1 direct over IPv6"},
      {Route::MappedPort, "L2 direct through a mapped port"},
      {Route::HolePunched, "L3 direct, hole-punched through NAT"},
      {Route::PredictedPorts, "L4 direct, through predicted symmetric NAT ports"},
      {Route::Tcp, "L5 direct over TCP"},
      {Route::Tls443, "L6 direct over TLS on port 443"},
      {Route::SystemProxy, "L7 direct through the system proxy"},
      {Route::RelayNode, "L8 relayed by another Tavrik node, end to end encrypted"},
      {Route::RelayServer, "L9 relayed through a server, end to end encrypted"},
  };
  // Each text must match exactly, including its L0 to L9 prefix.
  for (auto [route, text] : rows) EXPECT_EQ(tavrik_net::transport::path_text(route), text);
}

}  // namespace
