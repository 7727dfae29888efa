// The built tavrik-relay program against raw-socket clients on 127.0.0.1, reading its piped output.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

#include "crowd.hpp"
#include "process.hpp"
#include "support.hpp"

namespace {

using namespace relay_test;

const char* kHelp =
    "Tavrik relay 0.2.5\n"
    "\n"
    "Pairs two outbound connections so that two machines on different networks can\n"
    "reach each other. It cannot read what it carries, because the session is\n"
    "already encrypted end to end by the time it arrives here.\n"
    "\n"
    "USAGE\n"
    "    tavrik-relay [--bind <address>] [--quiet]\n"
    "\n"
    "OPTIONS\n"
    "    -b, --bind <address>   Where to listen. Default 0.0.0.0:7708.\n"
    "                           Use a port your firewall lets through; 443 is often\n"
    "                           the only one that works from a restricted network.\n"
    "    -q, --quiet            Do not print a line per connection.\n"
    "    -h, --help             This.\n"
    "    -V, --version          Print the version.\n"
    "\n"
    "THEN\n"
    "    In Tavrik on both machines, add this relay's address in the settings and\n"
    "    turn it on. The machine being helped has to be running for the other one to\n"
    "    reach it: a relay does not store anything and cannot wake a computer up.\n";

std::string banner(const std::string& address) {
  return "Tavrik relay 0.2.5\n"
         "\n"
         "  listening on           " + address + "\n"
         "  what it can read       nothing: what it carries is already encrypted\n"
         "  what it writes down    nothing\n"
         "\n"
         "Point both machines at this address in Tavrik's settings.\n"
         "\n";
}

TEST(Program, OptionsThatEndBeforeListening) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::string usage_x = "tavrik-relay: unknown option `-x`\nTry --help.\n";
  const std::vector<Row> rows = {
      {{"-V"}, 0, "tavrik-relay 0.2.5\n", ""},
      {{"--version"}, 0, "tavrik-relay 0.2.5\n", ""},
      {{"-h"}, 0, kHelp, ""},
      {{"--help", "-x"}, 0, kHelp, ""},
      {{"-q", "-b", "x", "-h"}, 0, kHelp, ""},
      {{"-V", "-x"}, 0, "tavrik-relay 0.2.5\n", ""},
      {{"-x"}, 2, "", usage_x},
      {{"-x", "-V"}, 2, "", usage_x},
      {{"--bind"}, 2, "", "tavrik-relay: --bind needs an address\nTry --help.\n"},
      {{"-q", "-b"}, 2, "", "tavrik-relay: --bind needs an address\nTry --help.\n"},
      {{"--bind=1.2.3.4:1"}, 2, "", "tavrik-relay: unknown option `--bind=1.2.3.4:1`\nTry --help.\n"},
      {{"-qV"}, 2, "", "tavrik-relay: unknown option `-qV`\nTry --help.\n"},
      {{"--Help"}, 2, "", "tavrik-relay: unknown option `--Help`\nTry --help.\n"},
      {{"--bi", "x"}, 2, "", "tavrik-relay: unknown option `--bi`\nTry --help.\n"},
      {{""}, 2, "", "tavrik-relay: unknown option ``\nTry --help.\n"},
      {{"-b", "nocolon"}, 1, "", "tavrik-relay: cannot listen on nocolon: invalid socket address\n"},
      {{"-b", "-V"}, 1, "", "tavrik-relay: cannot listen on -V: invalid socket address\n"},
      {{"--bind", "127.0.0.1:70000"}, 1, "", "tavrik-relay: cannot listen on 127.0.0.1:70000: invalid port value\n"},
      {{"-b", "127.0.0.1:0", "-b", "nocolon"}, 1, "", "tavrik-relay: cannot listen on nocolon: invalid socket address\n"},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (auto& a : row.args) joined += a + " ";
    SCOPED_TRACE(joined);
    RelayProcess relay(row.args);
    EXPECT_EQ(relay.wait(), row.status);
    EXPECT_EQ(relay.out().rest(), row.out);
    EXPECT_EQ(relay.err().rest(), row.err);
  }
}

TEST(Program, CannotListenOnAPortInUseOrAnUnknownName) {
  Fd taken = listen_loopback();
  const std::string bind = "127.0.0.1:" + std::to_string(port_of(taken.get()));
  RelayProcess in_use({"-b", bind});
  EXPECT_EQ(in_use.wait(), 1);
  EXPECT_EQ(in_use.err().rest(), "tavrik-relay: cannot listen on " + bind + ": Address already in use (os error 98)\n");

  RelayProcess unknown({"-b", "no-such-host.invalid:7708"});
  EXPECT_EQ(unknown.wait(), 1);
  const std::string err = unknown.err().rest();
  EXPECT_TRUE(err.starts_with("tavrik-relay: cannot listen on no-such-host.invalid:7708: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// A relay on 127.0.0.1 with a port the system chose, its banner read.
class Relay : public testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--bind", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    relay_ = std::make_unique<RelayProcess>(args);
    std::string got;
    for (int i = 0; i < 8; ++i) got += relay_->out().next().value_or("<nothing>") + "\n";
    const auto at = got.find("127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << got;
    port_ = static_cast<std::uint16_t>(std::stoi(got.substr(at + 10)));
    ASSERT_EQ(got, banner("127.0.0.1:" + std::to_string(port_)));
  }
  void SetUp() override { start(); }

  std::string line() { return relay_->out().next().value_or("<no line>"); }
  Fd client() { return connect_to(port_); }

  Fd sign_in(const std::array<std::uint8_t, 32>& key, std::string_view what = "signed in") {
    Fd control = client();
    send_bytes(control.get(), message(1, key));
    EXPECT_EQ(read_status(control.get()), 0);
    EXPECT_EQ(line(), "  " + name_of(control.get()) + ": " + hex8(key) + " " + std::string(what));
    return control;
  }

  std::unique_ptr<RelayProcess> relay_;
  std::uint16_t port_ = 0;
};

TEST_F(Relay, FirstMessagesThatAreRefused) {
  const auto key = key_of(1);
  const std::string rejected = "refused, the relay rejected the request";
  struct Row {
    const char* name;
    Bytes first;
    int status;
    std::string line;  // empty: none
  };
  const std::vector<Row> rows = {
      {"bad magic", message(1, key, {}, 1, "TVKX"), 3, rejected},
      {"bad magic and version", message(1, key, {}, 2, "XVKR"), 3, rejected},
      {"version 2", message(1, key, {}, 2), 4,
       "refused, the relay is running a different version of Tavrik. Update whichever is older."},
      {"version 0, bad kind", message(9, key, {}, 0), 4,
       "refused, the relay is running a different version of Tavrik. Update whichever is older."},
      {"kind 0", message(0, key), 3, rejected},
      {"kind 6", message(6, key), 3, rejected},
      {"kind 255", message(255, key), 3, rejected},
      {"Wanted", message(4, key), 3, ""},
      {"Ping", message(5, key), 3, ""},
      {"unknown key", message(2, key), 1, "wanted " + hex8(key) + ", which is not here"},
      {"unclaimed ticket", message(3, key, {1, 2, 3}), 3, "claimed a ticket that is not waiting for it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fd c = client();
    // Extra bytes after the first message are never read as part of it.
    send_bytes(c.get(), concat(row.first, "trailing bytes"));
    EXPECT_EQ(read_status(c.get()), row.status);
    // The relay prints before it closes, so once the end is seen the line is out.
    EXPECT_EQ(wait_end(c.get()), Peer::closed);
    if (!row.line.empty()) {
      EXPECT_EQ(line(), "  " + name_of(c.get()) + ": " + row.line);
    }
  }
  // Nothing was printed for the rows without a line.
  Fd marker = client();
  send_bytes(marker.get(), message(1, key, {}, 1, "XXXX"));
  EXPECT_EQ(read_status(marker.get()), 3);
  EXPECT_EQ(line(), "  " + name_of(marker.get()) + ": " + rejected);
}

// A newer registration takes the key, and the one it replaced is told so and closed rather than
// left open with nothing routed to it: its host then signs in again.
TEST_F(Relay, RegisterAgainReplacesTellsTheOlderConnectionAndOnlyTheCurrentOneSignsOut) {
  const auto key = key_of(2);
  Fd first = sign_in(key);
  Fd second = sign_in(key, "signed in again, replacing an older connection");
  // The older connection hears a Register for its own key, then the end of the stream.
  EXPECT_EQ(recv_exact(first.get(), 54), message(1, key));
  EXPECT_EQ(wait_end(first.get()), Peer::closed);
  first.reset();
  // Its end says nothing; a marker shows the lines that follow are in order.
  Fd marker = client();
  send_bytes(marker.get(), message(2, key_of(99)));
  EXPECT_EQ(read_status(marker.get()), 1);
  EXPECT_EQ(line(), "  " + name_of(marker.get()) + ": wanted " + hex8(key_of(99)) + ", which is not here");
  // The key is the newer connection's: a viewer's request reaches it.
  Fd viewer = client();
  send_bytes(viewer.get(), message(2, key));
  EXPECT_TRUE(read_wanted(second.get(), key));
  EXPECT_TRUE(quiet_for(second.get(), 50ms)) << "the current connection was told nothing else";

  const std::string second_name = name_of(second.get());
  second.reset();
  EXPECT_EQ(line(), "  " + second_name + ": " + hex8(key) + " signed out");
  Fd late = client();
  send_bytes(late.get(), message(2, key));
  EXPECT_EQ(read_status(late.get()), 1);
  EXPECT_EQ(line(), "  " + name_of(late.get()) + ": wanted " + hex8(key) + ", which is not here");
}

TEST_F(Relay, FullPairingCarriesBytesBothWaysAndCountsThem) {
  const auto key = key_of(3);
  Fd control = sign_in(key);
  // Two sessions one after another: 1023 bytes in all show as 0 KB, 1024 as 1 KB.
  for (std::size_t total : {std::size_t{1023}, std::size_t{1024}}) {
    SCOPED_TRACE(total);
    Fd viewer = client();
    // Bytes sent in the same write as the first message wait in the connection for the splice.
    send_bytes(viewer.get(), concat(message(2, key), "early-viewer"));
    auto ticket = read_wanted(control.get(), key);
    ASSERT_TRUE(ticket);
    // Nothing for the viewer until the host has come back.
    EXPECT_TRUE(quiet_for(viewer.get(), 50ms));

    Fd host = client();
    send_bytes(host.get(), concat(message(3, key, *ticket), "early-host"));
    ASSERT_EQ(read_status(host.get()), 0);
    ASSERT_EQ(read_status(viewer.get()), 0);
    const std::string pair = "  " + name_of(viewer.get()) + " <-> " + hex8(key);
    EXPECT_EQ(line(), pair + " paired");

    EXPECT_EQ(recv_text(host.get(), 12), "early-viewer");
    EXPECT_EQ(recv_text(viewer.get(), 10), "early-host");
    // The rest of the total, every byte value, split between the two directions.
    Bytes up(total - 22 - 500), down(500);
    for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<std::uint8_t>(255 - i);
    send_bytes(viewer.get(), up);
    send_bytes(host.get(), down);
    EXPECT_EQ(recv_exact(host.get(), up.size()), up);
    EXPECT_EQ(recv_exact(viewer.get(), down.size()), down);

    // A half-close passes on; the other direction still carries, and the pair is not over yet.
    ::shutdown(viewer.get(), SHUT_WR);
    EXPECT_EQ(wait_end(host.get()), Peer::closed);
    host.reset();
    EXPECT_EQ(wait_end(viewer.get()), Peer::closed);
    EXPECT_EQ(line(), pair + " ended after 0s, " + std::to_string(total / 1024) + " KB carried");
  }
}

TEST_F(Relay, HalfClosedPairKeepsCarryingTheOtherWay) {
  const auto key = key_of(4);
  Fd control = sign_in(key);
  Fd viewer = client();
  // A viewer opens its session at once, here in the same write as its request.
  send_bytes(viewer.get(), concat(message(2, key), "open"));
  auto ticket = read_wanted(control.get(), key);
  ASSERT_TRUE(ticket);
  Fd host = client();
  send_bytes(host.get(), message(3, key, *ticket));
  ASSERT_EQ(read_status(host.get()), 0);
  ASSERT_EQ(read_status(viewer.get()), 0);
  const std::string pair = "  " + name_of(viewer.get()) + " <-> " + hex8(key);
  EXPECT_EQ(line(), pair + " paired");
  EXPECT_EQ(recv_text(host.get(), 4), "open");

  ::shutdown(host.get(), SHUT_WR);
  EXPECT_EQ(wait_end(viewer.get()), Peer::closed);
  for (int i = 0; i < 3; ++i) {
    send_text(viewer.get(), "more");
    EXPECT_EQ(recv_text(host.get(), 4), "more");
  }
  EXPECT_FALSE(relay_->out().next(100ms));  // not ended while one direction is open
  viewer.reset();
  EXPECT_EQ(wait_end(host.get()), Peer::closed);
  EXPECT_EQ(line(), pair + " ended after 0s, 0 KB carried");
}

// One viewer address may have two requests for a machine under way; a third is refused as busy,
// while a viewer elsewhere still gets through. So a client that asks and stays silent cannot keep
// everybody out.
TEST_F(Relay, OneViewerCannotHoldAMachineAndAWrongKeyClaimLeavesTheRequestWaiting) {
  const auto key = key_of(5), other = key_of(6);
  Fd control = sign_in(key);
  std::vector<Fd> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(connect_to(port_, "127.0.0.2"));
    send_bytes(held.back().get(), message(2, key));
    EXPECT_TRUE(read_wanted(control.get(), key)) << "request " << i;
  }
  Fd third = connect_to(port_, "127.0.0.2");
  send_bytes(third.get(), message(2, key));
  EXPECT_EQ(read_status(third.get()), 2);
  EXPECT_EQ(line(), "  " + name_of(third.get()) + ": wanted " + hex8(key) + ", which is busy");

  Fd viewer = client();
  send_bytes(viewer.get(), concat(message(2, key), "open"));
  auto ticket = read_wanted(control.get(), key);
  ASSERT_TRUE(ticket);

  Fd thief = client();
  send_bytes(thief.get(), message(3, other, *ticket));
  EXPECT_EQ(read_status(thief.get()), 3);
  EXPECT_EQ(line(), "  " + name_of(thief.get()) + ": claimed a ticket that is not waiting for it");

  Fd host = client();
  send_bytes(host.get(), message(3, key, *ticket));
  EXPECT_EQ(read_status(host.get()), 0);
  EXPECT_EQ(read_status(viewer.get()), 0);
  EXPECT_EQ(line(), "  " + name_of(viewer.get()) + " <-> " + hex8(key) + " paired");
  EXPECT_EQ(recv_text(host.get(), 4), "open");

  // A ticket is good for one Accept.
  Fd again = client();
  send_bytes(again.get(), message(3, key, *ticket));
  EXPECT_EQ(read_status(again.get()), 3);
  EXPECT_EQ(line(), "  " + name_of(again.get()) + ": claimed a ticket that is not waiting for it");
}

TEST_F(Relay, ControlChannelTakesPingsAndAnythingElseAndStaysSignedIn) {
  const auto key = key_of(7);
  Fd control = sign_in(key);
  Bytes noise(54 * 3 + 10, 0xA5);
  send_bytes(control.get(), concat(message(5, key), std::string(noise.begin(), noise.end())));
  send_bytes(control.get(), message(1, key_of(8)));
  Fd viewer = client();
  send_bytes(viewer.get(), message(2, key));
  EXPECT_TRUE(read_wanted(control.get(), key));
  // Nothing the host sent was read as a registration of its own.
  Fd probe = client();
  send_bytes(probe.get(), message(2, key_of(8)));
  EXPECT_EQ(read_status(probe.get()), 1);
}

TEST_F(Relay, QuietKeepsTheBannerAndSilencesEveryConnectionLine) {
  relay_.reset();
  start({"--quiet"});
  const auto key = key_of(9);
  Fd control = client();
  send_bytes(control.get(), message(1, key));
  EXPECT_EQ(read_status(control.get()), 0);
  Fd bad = client();
  send_bytes(bad.get(), message(1, key, {}, 1, "XXXX"));
  EXPECT_EQ(read_status(bad.get()), 3);
  Fd stranger = client();
  send_bytes(stranger.get(), message(2, key_of(10)));
  EXPECT_EQ(read_status(stranger.get()), 1);
  // The relay answers a sign-in just before it records it; with no line to wait for, ask until it has.
  Fd viewer;
  std::optional<std::array<std::uint8_t, 16>> ticket;
  for (int tries = 0; tries < 20 && !ticket; ++tries) {
    viewer = client();
    send_bytes(viewer.get(), message(2, key));
    ticket = read_wanted(control.get(), key, 250ms);
  }
  ASSERT_TRUE(ticket);
  Fd host = client();
  send_bytes(host.get(), message(3, key, *ticket));
  EXPECT_EQ(read_status(host.get()), 0);
  EXPECT_EQ(read_status(viewer.get()), 0);
  viewer.reset();
  host.reset();
  control.reset();
  EXPECT_FALSE(relay_->out().next(300ms));
  relay_->stop();
  EXPECT_EQ(relay_->out().rest(), "");
  EXPECT_EQ(relay_->err().rest(), "");
}

// Twenty addresses ask for a machine twice each, say nothing and ask again as soon as they are
// ended: more than the relay's places for it. A viewer from another address still gets through
// each time, taking the place of a request from the crowd, and its session carries; the crowd
// only trades places among itself.
TEST_F(Relay, ACrowdOfSilentRequestsFromManyAddressesCannotKeepAViewerOut) {
  // Quiet: the crowd's thousands of lines would fill the pipe nobody reads here, and stall it.
  relay_.reset();
  start({"--quiet"});
  const auto key = key_of(11);
  DialingHost host(port_, key);
  ASSERT_TRUE(host.signed_in());
  Crowd crowd(port_, key, 20, 2);
  // The places are full and the crowd is being turned away: it is in its stride.
  ASSERT_TRUE(crowd.wait_answers(2, 200, 10s));
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // Each time somebody else: one address may hold two places, and the relay frees a place a
    // moment after its viewer has seen the end.
    Fd viewer = connect_to(port_, attempt == 0 ? "127.0.0.1" : attempt == 1 ? "127.0.0.3" : "127.0.0.4");
    send_bytes(viewer.get(), message(2, key));
    ASSERT_EQ(read_status(viewer.get(), 5000ms), 0);
    const std::string hello = "the viewer opens its session " + std::to_string(attempt);
    send_text(viewer.get(), hello);
    EXPECT_TRUE(host.wait_carried(hello, 5000ms));
    // The session ends before the next begins.
    ::shutdown(viewer.get(), SHUT_WR);
    EXPECT_EQ(wait_end(viewer.get()), Peer::closed);
  }
  EXPECT_GT(crowd.answers(0), 0u) << "the crowd was paired too, now and then";
}

// A relayed session whose host has answered it at length is somebody's real one. A crowd from a
// fresh address for every request, whose pairs all speak, and the tries of a second window from
// another address or from the session's own (a colleague behind the same router), who hears
// "busy" and so weighs more with every try, take nothing from it, while the crowd goes on
// trading the other places among itself.
TEST_F(Relay, ASessionItsHostAnsweredAtLengthOutlastsACrowdAndItsOwnAddressAskingAgain) {
  relay_.reset();
  start({"--quiet"});
  const auto key = key_of(12);
  constexpr int kPictures = 8;  // what the host sends for every byte of input
  DialingHost host(port_, key, kPictures);
  ASSERT_TRUE(host.signed_in());
  // The relay answers a sign-in just before it records it: ask again while it says "not here".
  Fd session;
  int status = 1;
  for (int tries = 0; tries < 100 && status == 1; ++tries) {
    session = connect_to(port_, "127.0.0.1");
    send_bytes(session.get(), message(2, key));
    status = read_status(session.get());
  }
  ASSERT_EQ(status, 0);
  auto carries = [&session](std::uint8_t round) {
    const Bytes input(4 * 1024, round);
    return send_bytes(session.get(), input) &&
           recv_exact(session.get(), input.size() * kPictures, 10s) == Bytes(input.size() * kPictures, round);
  };
  for (std::uint8_t round = 0; round < 3; ++round) ASSERT_TRUE(carries(round));  // 96 KiB from the host

  Crowd crowd(port_, key, 16, 1, {.speaks = true, .fresh = true});
  ASSERT_TRUE(crowd.wait_answers(0, 50, 60s)) << "the crowd is paired and trades places";
  EXPECT_TRUE(carries(10));
  for (const char* from : {"127.0.0.3", "127.0.0.1"}) {
    SCOPED_TRACE(from);
    for (int attempt = 0; attempt < 8; ++attempt) {
      Fd again = connect_to(port_, from);
      send_bytes(again.get(), message(2, key));
      const int status = read_status(again.get(), 10s);
      EXPECT_TRUE(status == 0 || status == 2) << status;
      if (status == 0) send_text(again.get(), "x");  // the second window opens its session
    }
    // The crowd trades places long enough after those tries to have taken the session's (before,
    // the first newcomer after one refusal of the session's address took it).
    ASSERT_TRUE(crowd.wait_answers(0, crowd.answers(0) + 100, 60s));
    EXPECT_TRUE(carries(20)) << "the session still carries";
  }
}

// Started with standard descriptors closed, the relay holds each with /dev/null before it opens
// anything, so its listening socket never becomes standard output (which would take the banner
// and every line), and it serves as ever.
TEST(Program, StartedWithStandardDescriptorsClosedItHoldsThemAndServes) {
  const std::vector<std::vector<int>> rows = {{STDOUT_FILENO}, {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};
  for (const auto& closed : rows) {
    SCOPED_TRACE(closed.size());
    RelayProcess relay({"--bind", "127.0.0.1:0"}, std::nullopt, closed);
    const auto port = relay.listening_port();
    ASSERT_TRUE(port);
    for (int fd : closed) EXPECT_EQ(relay.descriptor(fd), "/dev/null") << fd;

    const auto key = key_of(13);
    Fd control = connect_to(*port);
    send_bytes(control.get(), message(1, key));
    ASSERT_EQ(read_status(control.get()), 0);
    // The relay answers a sign-in just before it records it: ask again while it says "not here".
    Fd viewer;
    for (int tries = 0; tries < 100; ++tries) {
      viewer = connect_to(*port);
      send_bytes(viewer.get(), concat(message(2, key), "open"));
      pollfd either[2] = {{control.get(), POLLIN, 0}, {viewer.get(), POLLIN, 0}};
      ASSERT_EQ(::poll(either, 2, 10'000), 1);
      if (either[0].revents != 0) break;
      ASSERT_EQ(read_status(viewer.get()), 1);
    }
    const auto ticket = read_wanted(control.get(), key);
    ASSERT_TRUE(ticket);
    Fd second = connect_to(*port);
    send_bytes(second.get(), message(3, key, *ticket));
    ASSERT_EQ(read_status(second.get()), 0);
    ASSERT_EQ(read_status(viewer.get()), 0);
    EXPECT_EQ(recv_text(second.get(), 4), "open");
    EXPECT_FALSE(relay.wait(std::chrono::milliseconds(0))) << "still running";
  }
}

// What the pause costs in processor time is measured by the relay benchmark (bench/relay, its
// "fds" phase); here, what a user sees of it.
TEST(Overload, OutOfDescriptorsTheRelaySaysSoOnceAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own (a pipe to probe memory), so with none
  // left it reports errors that are not there. The other builds run this.
  GTEST_SKIP() << "not meaningful without spare descriptors for the sanitizer runtime";
#endif
  // A hard limit of 24 descriptors: the relay raises its soft limit only that far.
  RelayProcess relay({"--bind", "127.0.0.1:0", "--quiet"}, rlim_t{24});
  std::string listening;
  for (int i = 0; i < 3; ++i) listening = relay.out().next().value_or("");
  const auto port = static_cast<std::uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));

  // Hosts signing in hold two descriptors each; more connections wait in the backlog.
  std::vector<Fd> hosts, waiting;
  for (int i = 0; i < 9; ++i) {
    hosts.push_back(connect_to(port));
    send_bytes(hosts.back().get(), message(1, key_of(static_cast<std::uint8_t>(i))));
  }
  for (int i = 0; i < 20; ++i) waiting.push_back(connect_to(port));
  const std::string refused = "tavrik-relay: a connection could not be accepted: Too many open files (os error 24)";
  // (A host whose duplicate found no descriptor left says so first; that is not what this is about.)
  std::optional<std::string> line;
  while ((line = relay.err().next(3000ms)) && *line != refused) {
  }
  ASSERT_EQ(line, refused);

  // While the backlog cannot be accepted, the failure is not repeated line after line.
  while ((line = relay.err().next(1000ms))) EXPECT_NE(*line, refused);

  // Once the hosts leave, the waiting connections are served.
  hosts.clear();
  for (auto& c : waiting) {
    send_bytes(c.get(), message(2, key_of(200)));
    EXPECT_EQ(read_status(c.get(), 5000ms), 1);
  }
}

}  // namespace
