// The relay's road to the host: every relayed viewer comes from the relay's one address, so a few
// strangers who ask the real relay for the host, finish the secure handshake and the Hello through
// it and then say nothing would hold every relayed place for the whole sign-in time. A viewer
// asking through the relay after them takes the place of the one that got least far, the longest
// waiting first, and is let in.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay_program.hpp"
#include "support/test_host.hpp"
#include "tavrik-net/relay.hpp"
#include "tavrik-net/relay_client.hpp"
#include "tavrik-net/tcp.hpp"

namespace {

using namespace std::chrono_literals;
namespace relay = tavrik_net::relay;
using tavrik_session::share::ShareEvent;
using tavrik_session::testing::password_policy;
using tavrik_session::testing::Permissions;
using tavrik_session::testing::RelayProgram;
using tavrik_session::testing::ScriptedViewer;
using tavrik_session::testing::TestHost;
using tavrik_session::testing::ViewerOptions;

// The host's relayed share in this test: below the relay's own limits (8 pairs for a machine, 2 per
// asking address), so that it is the host's door the crowd fills, not the relay's.
constexpr std::size_t kRelayedShare = 4;

// Asks the relay for the machine from the loopback address `source` and, once paired, runs the
// secure handshake and the Hello through it as a stranger, stopping at the password prompt.
std::expected<ScriptedViewer, std::string> stranger_through(const std::string& relay_address, std::string_view source,
                                                            const relay::RoutingKey& key) {
  auto address = tavrik_net::tcp::SocketAddress::parse(relay_address);
  if (!address) return std::unexpected("no relay address");
  auto socket = tavrik_session::testing::connect_from(source, *address);
  if (!socket) return std::unexpected(socket.error());
  const auto message = relay::RelayMessage{relay::Kind::Request, key, {}}.encode();
  if (!tavrik_base::send_all(socket->get(), message)) return std::unexpected("the request was not sent");
  relay::AnswerBytes answer{};
  for (std::size_t got = 0; got < answer.size();) {
    if (!tavrik_base::wait_ready(socket->get(), POLLIN, 10s)) return std::unexpected("no answer from the relay");
    const ssize_t n = ::recv(socket->get(), answer.data() + got, answer.size() - got, 0);
    if (n <= 0) return std::unexpected("the relay closed the request");
    got += static_cast<std::size_t>(n);
  }
  if (relay::RelayAnswer::decode(answer).status != relay::RelayStatus::GoAhead) {
    return std::unexpected("the relay did not pair the request");
  }
  auto transport =
      tavrik_net::tcp::TcpTransport::adopt(std::move(*socket), tavrik_net::transport::Route::RelayServer);
  if (!transport) return std::unexpected(transport.error().text());
  ViewerOptions stranger;
  stranger.identity = tavrik_session::testing::test_identity(0x67);
  auto viewer = ScriptedViewer::over(std::move(*transport), stranger);
  if (viewer && !viewer->challenge()) return std::unexpected("no challenge");
  return viewer;
}

TEST(RelayedCrowd, AViewerThroughTheRelayTakesThePlaceOfAStrangerThatStoppedThere) {
  RelayProgram program;
  ASSERT_FALSE(program.address().empty()) << "the relay did not start";
  relay::RoutingKey key{};
  TestHost host(password_policy("right"), [&](auto& o) {
    o.relays = {program.address()};
    o.tuning.relay.poll = 50ms;
    o.tuning.relay_retry_step = 50ms;
    o.tuning.sign_ins_per_source = kRelayedShare;
    key = relay::routing_key(o.identity->device_id);
  });
  ASSERT_TRUE(host.next<ShareEvent::RelaySignedIn>());
  ASSERT_TRUE(program.saw("signed in"));  // the relay files the sign-in just after it answers it

  // Two strangers from each of two addresses fill the relayed share, oldest first.
  std::vector<ScriptedViewer> crowd;
  for (std::string_view source : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
    auto stranger = stranger_through(program.address(), source, key);
    ASSERT_TRUE(stranger) << crowd.size() << ": " << stranger.error();
    crowd.push_back(std::move(*stranger));
  }

  // The viewer, from an address of its own, through the relay.
  auto joined = relay::request(program.address(), key, 10s);
  ASSERT_TRUE(joined) << joined.error().text();
  auto viewer = ScriptedViewer::over(std::move(*joined));
  ASSERT_TRUE(viewer) << viewer.error();  // today: closed during the secure handshake
  auto result = viewer->sign_in_with_password("right", Permissions{Permissions::VIEW});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, tavrik_proto::access::AuthOutcome::Granted) << result->detail;
  ASSERT_TRUE(host.next<ShareEvent::Connected>());

  // The place was the oldest stranger's; the others still wait at the prompt.
  EXPECT_TRUE(crowd[0].ended(5s));
  for (std::size_t i = 1; i < crowd.size(); ++i) EXPECT_FALSE(crowd[i].ended(0ms)) << i;
}

}  // namespace
