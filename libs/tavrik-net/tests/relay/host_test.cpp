// The host's control channel: what it does with each message from the relay, messages that
// arrive in pieces, dialling back for a viewer and the keep-alive pings.

#include <future>

#include <gtest/gtest.h>

#include "fake_relay.hpp"
#include "tavrik-net/relay_client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrik_net::relay;
using namespace tavrik_net::relay::testing;
using tavrik_net::transport::Route;

// Every message in these tests carries this key: the host signs in with it, and `wanted` builds
// messages for it.
const RoutingKey host_key = routing_key(123456789012);

// Byte i of the ticket is `seed * 7 + i`, kept to 8 bits; seed 1 gives 7, 8, 9, … So each seed
// gives a different ticket that the tests can compare.
Ticket ticket_of(std::uint8_t seed) {
  Ticket ticket{};
  for (std::size_t i = 0; i < ticket.size(); ++i) ticket[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return ticket;
}

// Encoded as bytes so that tests can alter single bytes or send it in pieces.
MessageBytes wanted(const Ticket& ticket) { return RelayMessage{Kind::Wanted, host_key, ticket}.encode(); }

struct SignedIn {
  HostControl host;
  RelayEnd control;
};

// A host signed in to `relay`, and the relay's end of its control channel.
SignedIn sign_in(FakeRelay& relay, HostTimings timings) {
  // Signing in waits for the relay's answer, so it runs on another thread while this one accepts,
  // reads the Register and answers GoAhead.
  auto host = std::async(std::launch::async, [&] { return HostControl::sign_in(relay.address(), host_key, timings); });
  auto control = relay.accept();
  EXPECT_TRUE(control.read_message());
  control.answer(RelayStatus::GoAhead);
  auto signed_in = host.get();
  EXPECT_TRUE(signed_in) << signed_in.error().text();
  return SignedIn{std::move(*signed_in), std::move(control)};
}

// A ping interval of an hour keeps pings out of the tests that read the control channel. The 20 ms
// poll bounds each `poll` call that finds nothing.
const HostTimings quick{.timeout = 5s, .ping_interval = 1h, .poll = 20ms};

TEST(HostControl, EachMessageFromTheRelay) {
  struct Row {
    const char* what;
    // Per the rows, offset 1 lies in the magic, offset 4 is the version, offset 5 the kind, and
    // offset 6 a byte of the routing key.
    std::vector<std::pair<std::size_t, std::uint8_t>> changes;  // bytes of a Wanted message to change
    std::string expected;  // empty: a Wanted ticket; "-": nothing to act on
  };
  const Row rows[] = {
      {"wanted", {}, ""},
      {"ping", {{5, 5}}, "-"},
      // The relay's word that another connection signed in with this machine's key.
      {"register", {{5, 1}}, std::string(taken_over_text)},
      {"register for another key", {{5, 1}, {6, 0xEE}},
       "link closed: the relay sent a Register, which a host never expects"},
      {"request", {{5, 2}}, "link closed: the relay sent a Request, which a host never expects"},
      {"accept", {{5, 3}}, "link closed: the relay sent an Accept, which a host never expects"},
      {"kind 0", {{5, 0}}, "link closed: the relay sent something unexpected: the relay rejected the request"},
      {"kind 6", {{5, 6}}, "link closed: the relay sent something unexpected: the relay rejected the request"},
      {"magic", {{1, 'W'}}, "link closed: the relay sent something unexpected: the relay rejected the request"},
      {"version 2", {{4, 2}},
       "link closed: the relay sent something unexpected: the relay is running a different version of Tavrik. "
       "Update whichever is older."},
  };
  FakeRelay relay;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row signs in anew on the same fake relay, since most rows end with the host closing
    // its control link.
    auto [host, control] = sign_in(relay, quick);
    auto message = wanted(ticket_of(1));
    for (const auto& [offset, value] : row.changes) message[offset] = value;
    control.write(message);
    // `poll` gives a ticket for a Wanted message, an empty optional for a ping or for nothing, and
    // an error that closes the link for anything else.
    auto got = host.poll();
    if (row.expected.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, ticket_of(1));
    } else if (row.expected == "-") {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_FALSE(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), row.expected);
    }
  }
}

TEST(HostControl, QuietAndClosedControlChannels) {
  FakeRelay relay;
  {
    auto [host, control] = sign_in(relay, quick);
    // With nothing sent, `poll` returns an empty optional after its poll time rather than an
    // error.
    auto got = host.poll();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(*got);
    control.close();
    got = host.poll();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "link closed: the relay closed the connection");
  }
  {
    // Closed in the middle of a message.
    auto [host, control] = sign_in(relay, quick);
    auto message = wanted(ticket_of(2));
    // Only the first 20 bytes. `poll` holds them as a partial message without complaint, and a
    // close after them reads the same as a close between messages.
    control.write(std::span(message).first(20));
    EXPECT_TRUE(host.poll());
    control.close();
    auto got = host.poll();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "link closed: the relay closed the connection");
  }
}

TEST(HostControl, AMessageInPiecesKeepsItsPlaceAcrossPolls) {
  FakeRelay relay;
  auto [host, control] = sign_in(relay, quick);
  auto first = wanted(ticket_of(3));
  auto ping = RelayMessage{Kind::Ping, host_key, Ticket{}}.encode();
  auto second = wanted(ticket_of(4));

  // Ten bytes, then a pause of several polls: the bytes must wait for the rest.
  control.write(std::span(first).first(10));
  // Three polls with only ten bytes held each yield nothing; the partial message must neither fail
  // nor be dropped.
  for (int i = 0; i < 3; ++i) {
    auto got = host.poll();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(*got);
  }
  // The rest of the Wanted with the start of a Ping, then the rest of the Ping with a whole Wanted.
  std::vector<std::uint8_t> rest(first.begin() + 10, first.end());
  // The rest of the Wanted plus the first 30 bytes of the Ping. One poll must return ticket 3 and
  // keep those 30 bytes for the next call.
  rest.insert(rest.end(), ping.begin(), ping.begin() + 30);
  control.write(rest);
  auto got = host.poll();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, ticket_of(3));

  // The Ping's remaining bytes plus a whole Wanted. Each poll hands back one message, so this
  // takes two polls: the Ping, then ticket 4.
  std::vector<std::uint8_t> more(ping.begin() + 30, ping.end());
  more.insert(more.end(), second.begin(), second.end());
  control.write(more);
  got = host.poll();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(*got);  // the Ping
  got = host.poll();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, ticket_of(4));
}

TEST(HostControl, AWantedMessageIsClaimedOnASecondConnection) {
  FakeRelay relay;
  auto [host, control] = sign_in(relay, quick);
  control.write(wanted(ticket_of(5)));

  // `turn` reads the Wanted and dials back on a new connection, which blocks until the relay
  // answers, so it runs on another thread.
  auto turn = std::async(std::launch::async, [&] { return host.turn(); });
  auto second = relay.accept();
  EXPECT_EQ(second.read_message(), (RelayMessage{Kind::Accept, host_key, ticket_of(5)}));
  // The viewer's first bytes share one write with the answer; reading the answer must leave them
  // for the transport.
  second.write(concat(RelayAnswer{RelayStatus::GoAhead}.encode(), "viewer bytes"));
  auto claimed = turn.get();
  ASSERT_TRUE(claimed) << claimed.error().text();
  ASSERT_TRUE(*claimed);
  auto& transport = **claimed;
  EXPECT_EQ(transport->facts().route, Route::RelayServer);

  auto halves = transport->split();
  ASSERT_TRUE(halves);
  std::uint8_t buffer[32];
  auto n = halves->reader->recv(buffer, 5s);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *n), "viewer bytes");
  ASSERT_TRUE(halves->writer->send(bytes_of("host bytes")));
  // Reads exactly the ten bytes of "host bytes".
  auto back = second.read(10);
  EXPECT_EQ(std::string(back.begin(), back.end()), "host bytes");

  // The control channel goes on as before.
  EXPECT_FALSE(control.readable(0ms));
  control.write(wanted(ticket_of(6)));
  auto next = host.poll();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, ticket_of(6));
}

TEST(HostControl, ARefusedDialBackEndsTheSignIn) {
  struct Row {
    AnswerBytes answer;
    std::string expected;
  };
  // A GoAhead answer with the version byte (offset 4) set to 2, which the host reports as a wrong
  // version.
  AnswerBytes version_two = RelayAnswer{RelayStatus::GoAhead}.encode();
  version_two[4] = 2;
  const Row rows[] = {
      {RelayAnswer{RelayStatus::Rejected}.encode(), "link closed: the relay rejected the request"},
      {RelayAnswer{RelayStatus::NotHere}.encode(), "link closed: " + std::string(status_text(RelayStatus::NotHere))},
      {version_two, "link closed: " + std::string(status_text(RelayStatus::WrongVersion))},
  };
  FakeRelay relay;
  auto [host, control] = sign_in(relay, quick);
  // The same signed-in host serves every row: a refused dial-back fails only that claim, on a
  // fresh second connection each time.
  for (const auto& row : rows) {
    auto claim = std::async(std::launch::async, [&] { return host.dial_back(ticket_of(7)); });
    auto second = relay.accept();
    ASSERT_TRUE(second.read_message());
    second.write(row.answer);
    auto claimed = claim.get();
    ASSERT_FALSE(claimed);
    // A refused dial-back is a closed link, not the Unreachable error that opening a connection
    // gives.
    EXPECT_TRUE(claimed.error().is<tavrik_net::NetError::LinkClosed>());
    EXPECT_EQ(claimed.error().text(), row.expected);
    // The host closed its side of the refused connection, so nothing more can be read from it.
    EXPECT_FALSE(second.read_message());  // the second connection was closed
  }
}

TEST(HostControl, PingsEveryIntervalFromSigningIn) {
  FakeRelay relay;
  auto [host, control] = sign_in(relay, HostTimings{.timeout = 5s, .poll = 20ms});  // 25 s between pings
  // The ping clock starts at signing in.
  const auto signed_in = host.last_ping();
  const RelayMessage ping{Kind::Ping, host_key, Ticket{}};

  // `ping_if_due` takes the time to judge by; 24.999 s after signing in is not yet due, so nothing
  // is sent.
  ASSERT_TRUE(host.ping_if_due(signed_in + 24999ms));
  EXPECT_FALSE(control.readable(20ms));

  // Claiming a viewer in between does not move the clock.
  auto claim = std::async(std::launch::async, [&] { return host.dial_back(ticket_of(8)); });
  auto second = relay.accept();
  ASSERT_TRUE(second.read_message());
  second.answer(RelayStatus::GoAhead);
  ASSERT_TRUE(claim.get());

  // Exactly 25 s is due and moves `last_ping` to 25 s. From there, 49 s is only 24 s later and not
  // due, 10 s lies before the last ping, and 50 s is due again.
  ASSERT_TRUE(host.ping_if_due(signed_in + 25s));
  EXPECT_EQ(control.read_message(), ping);
  EXPECT_EQ(host.last_ping(), signed_in + 25s);
  ASSERT_TRUE(host.ping_if_due(signed_in + 49s));
  ASSERT_TRUE(host.ping_if_due(signed_in + 10s));  // an earlier time is no time at all
  EXPECT_FALSE(control.readable(20ms));
  ASSERT_TRUE(host.ping_if_due(signed_in + 50s));
  EXPECT_EQ(control.read_message(), ping);
}

TEST(HostControl, TurnsPingOnceTheIntervalHasPassed) {
  FakeRelay relay;
  const auto interval = 100ms;
  auto [host, control] = sign_in(relay, HostTimings{.timeout = 5s, .ping_interval = interval, .poll = 10ms});
  const auto signed_in = host.last_ping();
  auto give_up = Clock::now() + 5s;
  // Turns until the ping's bytes reach the relay's end, or 5 s pass. No turn before that claims
  // anything.
  while (!control.readable(0ms) && Clock::now() < give_up) {
    auto turned = host.turn();
    ASSERT_TRUE(turned) << turned.error().text();
    EXPECT_FALSE(*turned);
  }
  // Measured from the clock's start, the ping came no earlier than the interval.
  EXPECT_GE(Clock::now() - signed_in, interval);
  EXPECT_EQ(control.read_message(), (RelayMessage{Kind::Ping, host_key, Ticket{}}));
  EXPECT_GE(host.last_ping() - signed_in, interval);
}

TEST(HostControl, APingToARelayThatStoppedReadingGivesUp) {
  FakeRelay relay;
  // An interval of 0 makes every call send a ping; the 300 ms timeout bounds a send that cannot
  // proceed.
  auto [host, control] = sign_in(relay, HostTimings{.timeout = 300ms, .ping_interval = 0ms, .poll = 20ms});
  // The relay's end never reads and has a small receive buffer, so pings soon fill it and a send
  // blocks.
  int window = 4096;  // the frozen relay's buffers fill after a few thousand pings
  ::setsockopt(control.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  // Pings until one fails, then returns that error.
  auto pinging = std::async(std::launch::async, [&host]() -> std::expected<void, tavrik_net::NetError> {
    for (;;) {
      if (auto pinged = host.ping_if_due(); !pinged) return pinged;
    }
  });
  // If no failure came in 20 s, closing the relay's end lets the blocked send end, so `get` below
  // returns and the test fails instead of hanging.
  const bool gave_up = pinging.wait_for(20s) == std::future_status::ready;
  if (!gave_up) control.close();  // so that a failing test still ends
  auto result = pinging.get();
  ASSERT_TRUE(gave_up) << "the ping was still blocked after 20 s";
  ASSERT_FALSE(result);
  // The expected text shows the ping failed with the system's "temporarily unavailable" error
  // rather than a closed connection.
  EXPECT_EQ(result.error().text(), "pinging the relay: Resource temporarily unavailable (os error 11)");
}

}  // namespace
