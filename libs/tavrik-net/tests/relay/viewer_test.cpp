// Dialling a relay, the viewer's request and the answers both clients read when they open a
// connection, against a fake relay on loopback.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fake_relay.hpp"
#include "tavrik-base/os_error.hpp"
#include "tavrik-net/relay_client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrik_net::relay;
using namespace tavrik_net::relay::testing;
using tavrik_net::transport::Route;

// Every request and registration in these tests uses this key.
const RoutingKey key = routing_key(536193850532);

// A loopback port nothing listens on: bound and never listening, so connecting is refused.
std::string refusing_address() {
  // The socket is static, so the port stays bound for the whole run and no other socket can take
  // it. It is bound but never listens, so a connect to it is refused.
  static tavrik_net::tcp::Socket held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(held.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  // After the first call, `bind` fails on the already-bound socket, and `getsockname` still
  // reports the first port. So every call returns the same address.
  socklen_t length = sizeof a;
  ::getsockname(held.get(), reinterpret_cast<sockaddr*>(&a), &length);
  return tavrik_net::tcp::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&a), length)->text();
}

// What the client at the other end received, read through the joined transport.
std::string receive_some(tavrik_net::transport::TransportReader& reader, std::size_t count) {
  // Each read takes a prefix of the 64-byte buffer as long as what is still missing, so callers
  // keep `count` at 64 or less.
  std::string out;
  std::uint8_t buffer[64];
  while (out.size() < count) {
    auto n = reader.recv(std::span(buffer).first(count - out.size()), 5s);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buffer), *n);
  }
  return out;
}

TEST(Dial, ReportsEachWayOfNotReachingTheRelay) {
  // Without a colon the address cannot be parsed, and the error says so before any connect.
  auto unparsable = dial("nocolon", 1s);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().text(),
            "cannot reach nocolon: the relay's address could not be looked up: invalid socket address");

  // Port 70000 is above 65535, so the address is rejected for its port value.
  auto bad_port = dial("relay.invalid:70000", 1s);
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error().text(),
            "cannot reach relay.invalid:70000: the relay's address could not be looked up: invalid port value");

  // Here the address parses and the connect is refused; the error carries the system's own text
  // for the refusal.
  auto address = refusing_address();
  auto refused = dial(address, 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "cannot reach " + address + ": the relay did not answer: " + tavrik_base::os_error_text(ECONNREFUSED));
}

// The dialled socket must have TCP_NODELAY set, which getsockopt reports as nonzero.
TEST(Dial, ConnectsWithNagleOff) {
  FakeRelay relay;
  auto socket = dial(relay.address(), 5s);
  ASSERT_TRUE(socket) << socket.error().text();
  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  ASSERT_EQ(getsockopt(socket->get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
  EXPECT_NE(nodelay, 0);
}

// Both clients read an answer the same way when they open a connection: the viewer's Request and
// the host's Register. The 16 bytes after the status never matter.
TEST(OpeningAnswer, EveryAnswerGivesTheSameOutcomeToViewerAndHost) {
  struct Row {
    const char* what;
    AnswerBytes answer;
    std::string_view reason;  // empty: joined or signed in
  };
  // Fills every answer byte with `trailing`, then overwrites the start with `head`. For example,
  // `with({'T','V','K','R',1,0}, 0x5A)` keeps those six bytes and leaves 0x5A in the rest.
  auto with = [](std::initializer_list<std::uint8_t> head, std::uint8_t trailing) {
    AnswerBytes bytes{};
    std::fill(bytes.begin(), bytes.end(), trailing);
    std::copy(head.begin(), head.end(), bytes.begin());
    return bytes;
  };
  // Per the rows: a status of 0 with version 1 joins whatever the trailing bytes are. An unknown
  // status reads as rejected, version 2 is a wrong version even when saying go ahead, and a
  // different magic is not a relay.
  const Row rows[] = {
      {"go ahead", RelayAnswer{RelayStatus::GoAhead}.encode(), ""},
      {"go ahead with trailing bytes", with({'T', 'V', 'K', 'R', 1, 0}, 0x5A), ""},
      {"not here", RelayAnswer{RelayStatus::NotHere}.encode(), status_text(RelayStatus::NotHere)},
      {"busy", RelayAnswer{RelayStatus::Busy}.encode(),
       "too many connections are asking this relay for that machine at once; try again in a moment"},
      {"rejected", RelayAnswer{RelayStatus::Rejected}.encode(), "the relay rejected the request"},
      {"wrong version", RelayAnswer{RelayStatus::WrongVersion}.encode(), status_text(RelayStatus::WrongVersion)},
      {"version 2 saying go ahead", with({'T', 'V', 'K', 'R', 2, 0}, 0), status_text(RelayStatus::WrongVersion)},
      {"another magic", with({'H', 'T', 'T', 'P', 1, 0}, 0), not_a_relay_text},
      {"status 7", with({'T', 'V', 'K', 'R', 1, 7}, 0), "the relay rejected the request"},
  };
  FakeRelay relay;
  // Each answer goes once to a viewer's Request and once to a host's Register, and the two
  // outcomes must match.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    {
      // `request` waits for the answer, so it runs on another thread while this one plays the
      // relay.
      auto viewer = std::async(std::launch::async, [&] { return request(relay.address(), key, 5s); });
      auto end = relay.accept();
      EXPECT_EQ(end.read_message(), (RelayMessage{Kind::Request, key, Ticket{}}));
      end.write(row.answer);
      auto joined = viewer.get();
      if (row.reason.empty()) {
        ASSERT_TRUE(joined) << joined.error().text();
        EXPECT_EQ((*joined)->facts().route, Route::RelayServer);
      } else {
        ASSERT_FALSE(joined);
        EXPECT_TRUE(joined.error().is<tavrik_net::NetError::Unreachable>());
        EXPECT_EQ(joined.error().text(), "cannot reach " + relay.address() + ": " + std::string(row.reason));
      }
    }
    {
      // Signs in with the default timings.
      auto host = std::async(std::launch::async, [&] { return HostControl::sign_in(relay.address(), key); });
      auto end = relay.accept();
      EXPECT_EQ(end.read_message(), (RelayMessage{Kind::Register, key, Ticket{}}));
      end.write(row.answer);
      auto signed_in = host.get();
      if (row.reason.empty()) {
        EXPECT_TRUE(signed_in) << signed_in.error().text();
      } else {
        ASSERT_FALSE(signed_in);
        EXPECT_TRUE(signed_in.error().is<tavrik_net::NetError::Unreachable>());
        EXPECT_EQ(signed_in.error().text(), "cannot reach " + relay.address() + ": " + std::string(row.reason));
      }
    }
  }
}

TEST(ViewerRequest, JoinedConnectionCarriesTheSessionBothWays) {
  FakeRelay relay;
  auto viewer = std::async(std::launch::async, [&] { return request(relay.address(), key, 5s); });
  auto end = relay.accept();
  ASSERT_TRUE(end.read_message());
  // The host's first bytes may travel in the same segment as the answer; none may be lost.
  end.write(concat(RelayAnswer{RelayStatus::GoAhead}.encode(), "TVRIKSEC"));
  auto joined = viewer.get();
  ASSERT_TRUE(joined) << joined.error().text();
  // The joined connection is the TCP socket to the relay itself.
  EXPECT_EQ((*joined)->name(), "tcp");
  EXPECT_EQ(tavrik_net::transport::path_text((*joined)->facts().route),
            "L9 relayed through a server, end to end encrypted");

  auto halves = (*joined)->split();
  ASSERT_TRUE(halves);
  EXPECT_EQ(receive_some(*halves->reader, 8), "TVRIKSEC");
  ASSERT_TRUE(halves->writer->send(bytes_of("from the viewer")));
  auto echoed = end.read(15);
  EXPECT_EQ(std::string(echoed.begin(), echoed.end()), "from the viewer");
}

// The relay waits for the host to dial back before it answers, longer than a connect may take:
// the viewer waits for the answer as long as the relay may take, and no longer.
TEST(ViewerRequest, TheAnswerIsAwaitedAsLongAsTheRelayMayTake) {
  FakeRelay relay;
  // 100 ms to connect but 5 s for the answer; the test checks that the answer is not held to the
  // connect time-out.
  auto viewer = std::async(std::launch::async, [&] { return request(relay.address(), key, 100ms, 5s); });
  auto end = relay.accept();
  ASSERT_TRUE(end.read_message());
  // 400 ms is four times the connect time-out; the request must still be waiting then.
  EXPECT_EQ(viewer.wait_for(400ms), std::future_status::timeout) << "gave up after the connect time-out";
  end.answer(RelayStatus::GoAhead);
  auto joined = viewer.get();
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ((*joined)->facts().route, Route::RelayServer);
}

TEST(ViewerRequest, AnAnswerThatNeverArrivesNamesTheRelay) {
  FakeRelay relay;
  // The 300 ms answer wait appears in the error as "0.3 s".
  const std::string silent = "cannot reach " + relay.address() + ": the relay took the request but gave no answer within 0.3 s";
  // Silence from the start, and silence after the four magic bytes, give the same error.
  for (std::string_view sent : {"", "TVKR"}) {  // before going silent
    SCOPED_TRACE(sent);
    auto viewer = std::async(std::launch::async, [&] { return request(relay.address(), key, 5s, 300ms); });
    auto end = relay.accept();
    ASSERT_TRUE(end.read_message());
    end.write(sent);
    auto joined = viewer.get();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().text(), silent);
  }
}

// Something else listening where a relay was expected gives itself away by closing, or by its
// first bytes; both clients say so, naming the address, at once.
TEST(OpeningAnswer, AServerThatIsNotARelaySaysSo) {
  enum class End { Close, Reset, StayOpen };  // after sending; staying open, it is silent
  struct Row {
    const char* what;
    std::string_view sent;
    End end;
    std::string_view reason;
  };
  // A close or reset before a whole answer gives the "closed" text, even part-way through a valid
  // start. Wrong bytes give "not a relay" at once, even while the connection stays open.
  const Row rows[] = {
      {"closes at once", "", End::Close, not_a_relay_closed_text},
      {"resets at once", "", End::Reset, not_a_relay_closed_text},
      {"closes part-way through an answer", "TVKR\x01", End::Close, not_a_relay_closed_text},
      {"resets part-way through an answer", "TVKR\x01", End::Reset, not_a_relay_closed_text},
      {"a web server", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", End::Close, not_a_relay_text},
      {"a banner, then waiting for more", "SSH-2.0-OpenSSH_9.2\r\n", End::StayOpen, not_a_relay_text},
      {"one wrong byte after a right one", "TX", End::StayOpen, not_a_relay_text},
  };
  FakeRelay relay;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string expected = "cannot reach " + relay.address() + ": " + std::string(row.reason);
    // Each row runs for the viewer (false) and for the host (true).
    for (const bool host : {false, true}) {
      auto opened = std::async(std::launch::async, [&]() -> std::optional<tavrik_net::NetError> {
        if (host) {
          // Both clients wait only 300 ms. A client that waited for more bytes in the StayOpen
          // rows would end with the silence error instead of the expected text.
          auto signed_in = HostControl::sign_in(relay.address(), key, HostTimings{.timeout = 300ms});
          return signed_in ? std::nullopt : std::optional(signed_in.error());
        }
        auto joined = request(relay.address(), key, 5s, 300ms);
        return joined ? std::nullopt : std::optional(joined.error());
      });
      auto end = relay.accept();
      ASSERT_TRUE(end.read_message());
      end.write(row.sent);
      if (row.end == End::Close) end.close();
      if (row.end == End::Reset) end.reset();
      auto error = opened.get();
      ASSERT_TRUE(error) << (host ? "signed in" : "joined");
      EXPECT_TRUE(error->is<tavrik_net::NetError::Unreachable>());
      EXPECT_EQ(error->text(), expected) << (host ? "host" : "viewer");
    }
  }
}

TEST(ViewerRequest, ARelayDribblingItsAnswerCannotHoldTheViewer) {
  // Each byte comes well within the wait, but the whole answer would take far longer.
  FakeRelay relay;
  // The whole answer gets 150 ms.
  auto viewer = std::async(std::launch::async, [&] { return request(relay.address(), key, 5s, 150ms); });
  auto end = relay.accept();
  ASSERT_TRUE(end.read_message());
  auto answer = RelayAnswer{RelayStatus::GoAhead}.encode();
  auto started = Clock::now();
  // One byte every 40 ms; the 150 ms limit covers the whole answer, so the viewer gives up
  // part-way.
  for (auto byte : answer) {
    end.write(std::span(&byte, 1));
    if (viewer.wait_for(40ms) == std::future_status::ready) break;
  }
  auto joined = viewer.get();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().text(),
            "cannot reach " + relay.address() + ": the relay took the request but gave no answer within 0.15 s");
  // The viewer gave up about when its 150 ms ran out, well before the whole answer arrived; 700 ms
  // leaves room for scheduling.
  EXPECT_LT(Clock::now() - started, 700ms);
}

TEST(ViewerRequest, RelaysAreTriedInListOrderUntilOneJoins) {
  FakeRelay first, second;
  // The first relay answers NotHere and the second address refuses the connect, so only the third
  // joins.
  const std::vector<std::string> relays = {first.address(), refusing_address(), second.address()};

  auto joined = std::async(std::launch::async, [&] { return request_any(relays, key, 5s); });
  auto a = first.accept();
  ASSERT_TRUE(a.read_message());
  a.answer(RelayStatus::NotHere);
  auto b = second.accept();
  EXPECT_EQ(b.read_message(), (RelayMessage{Kind::Request, key, Ticket{}}));
  b.answer(RelayStatus::GoAhead);
  auto result = joined.get();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)->facts().route, Route::RelayServer);

  // When none joins, one line per relay in list order: the address and the error's text.
  const std::vector<std::string> failing = {first.address(), relays[1]};
  // With no relay left to join, the error is a list of lines rather than a transport.
  auto refused = std::async(std::launch::async, [&] { return request_any(failing, key, 5s); });
  auto c = first.accept();
  ASSERT_TRUE(c.read_message());
  c.answer(RelayStatus::NotHere);
  auto lines = refused.get();
  ASSERT_FALSE(lines);
  // Each line starts with that relay's address, followed by the same text a single request to it
  // would give.
  EXPECT_EQ(lines.error(), (std::vector<std::string>{
                               first.address() + ": cannot reach " + first.address() + ": " +
                                   std::string(status_text(RelayStatus::NotHere)),
                               relays[1] + ": cannot reach " + relays[1] + ": the relay did not answer: " +
                                   tavrik_base::os_error_text(ECONNREFUSED),
                           }));
}

}  // namespace
