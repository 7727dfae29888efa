// Both sides of forwarding together: a viewer's forwarder and a host's, each behind a stand-in
// session loop, over a real session on 127.0.0.1, with programs and targets of our own.

#include <sys/resource.h>

#include <algorithm>
#include <latch>
#include <set>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace tunnel_testing;
using Event = TunnelEvent;
using Connected = TunnelEvent::ProgramConnected;
using Ended = TunnelEvent::ConnectionEnded;
using Notice = TunnelEvent::TunnelNotice;
using tavrik_session::tunnel::kMaxConnections;

TEST(Forwarding, CarriesBytesBothWaysAndReportsWhatEachSideCarried) {
  Session session;
  ASSERT_TRUE(session.ok());
  Server server(echo);
  auto port = session.forward(server.port());
  ASSERT_NE(port, 0);

  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    auto sent = pattern(size, static_cast<std::uint8_t>(size));
    std::vector<std::uint8_t> back;
    {
      Fd program = dial(port);
      ASSERT_TRUE(program);
      std::thread writer([&] { write_all(program.get(), sent); });
      back = read_exact(program.get(), sent.size());
      writer.join();
    }  // the program closes
    EXPECT_EQ(back, sent);

    // The viewer's program closed its end: no notice there; the host hears it as a close.
    auto viewer = session.viewer.until_ended(1);
    ASSERT_EQ(viewer.size(), 2u);
    auto id = viewer[0].as<Connected>()->id;
    EXPECT_EQ(viewer[0], Event(Connected{id, target(server.port())}));
    EXPECT_EQ(viewer[1], Event(Ended{id, size, size}));

    auto host = session.host.until_ended(1);
    EXPECT_EQ(host, (std::vector<Event>{Connected{id, target(server.port())},
                                       Notice{target(server.port()) + ": the connection was closed at the other end"},
                                       Ended{id, size, size}}));
  }
}

// The session loop may be held up (an injector, a file, a console that is slow to read): the
// bytes of a forwarded connection, and the acknowledgements that keep them coming, do not wait
// for it.
TEST(Forwarding, BytesFlowWhileTheHostsSessionLoopIsHeldUp) {
  Session session;
  ASSERT_TRUE(session.ok());
  Server server(echo);
  auto port = session.forward(server.port());
  ASSERT_NE(port, 0);
  session.host.hold->set(true);
  Fd program = dial(port, 10s);
  ASSERT_TRUE(program);
  // Opened, and several windows' worth each way.
  auto sent = pattern(4 << 20);
  std::thread writer([&] { write_all(program.get(), sent); });
  auto back = read_exact(program.get(), sent.size());
  writer.join();
  EXPECT_EQ(back.size(), sent.size());
  EXPECT_TRUE(back == sent);
}

TEST(Forwarding, RefusalsReachTheProgramAsItsEnd) {
  Session session;
  ASSERT_TRUE(session.ok());
  Server server(echo);
  auto refusing = tavrik_net::testing::refusing_address().port();
  struct Case {
    bool allowed;
    std::string host;
    std::uint16_t port;
    std::string notice;  // after "{target}: "; only its beginning when it ends in "…"
  } cases[] = {
      {false, "127.0.0.1", server.port(), "you do not have permission to open connections through this computer"},
      // A name the resolver refuses before asking anyone.
      {true, "no such host", 80, "no such host:80 could not be resolved: …"},
      {true, "127.0.0.1", refusing,
       target(refusing) + " could not be reached: Connection refused (os error 111)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    session.host.forwarder->set_allowed(c.allowed);
    auto port = session.forward(c.port, c.host);
    Fd program = dial(port);
    bool closed = false;
    EXPECT_TRUE(read_to_end(program.get(), &closed).empty());
    EXPECT_TRUE(closed);

    auto events = session.viewer.until_ended(1);
    ASSERT_EQ(events.size(), 2u);
    auto* notice = events[0].as<Notice>();
    ASSERT_TRUE(notice);
    std::string prefix = c.host + ":" + std::to_string(c.port) + ": ";
    if (c.notice.ends_with("…")) {
      EXPECT_TRUE(notice->text.starts_with(prefix + c.notice.substr(0, c.notice.size() - 3))) << notice->text;
    } else {
      EXPECT_EQ(notice->text, prefix + c.notice);
    }
    EXPECT_EQ(events[1], Event(Ended{events[1].as<Ended>()->id, 0, 0}));
    // The host's console sees only connections that were made.
    EXPECT_FALSE(session.host.events.try_recv());
  }

  // Granted in the middle of the session: the next open request is served.
  session.host.forwarder->set_allowed(true);
  auto port = session.forward(server.port());
  Fd program = dial(port);
  auto hello = pattern(5);
  ASSERT_TRUE(write_all(program.get(), hello));
  EXPECT_EQ(read_exact(program.get(), 5), hello);
}

TEST(Forwarding, SixtyFiveProgramsOnTwoPortsGiveSixtyFourConnectionsAndANotice) {
  Session session;
  ASSERT_TRUE(session.ok());
  Server server(echo);
  auto first = session.forward(server.port());
  auto second = session.forward(server.port());

  // Two forwards draw their ids from one space, and the limit counts both.
  std::vector<Fd> programs;
  std::set<std::uint16_t> ids;
  auto connect = [&](std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) programs.push_back(dial(port));
    for (int i = 0; i < count; ++i) {
      auto connected = session.viewer.next_of<Connected>();
      ASSERT_TRUE(connected);
      ids.insert(connected->id);
    }
  };
  connect(first, 40);
  connect(second, 24);
  EXPECT_EQ(ids.size(), 64u);

  Fd turned_away = dial(second);
  bool closed = false;
  EXPECT_TRUE(read_to_end(turned_away.get(), &closed).empty());
  EXPECT_TRUE(closed);
  EXPECT_EQ(session.viewer.next_of<Notice>(), Notice{"64 forwarded connections are already open"});

  for (auto& program : programs) {
    std::uint8_t byte = 0x5A;
    ASSERT_TRUE(write_all(program.get(), {&byte, 1}));
    EXPECT_EQ(read_exact(program.get(), 1), std::vector<std::uint8_t>{0x5A});
  }
  EXPECT_EQ(session.viewer.forwarder->open_count(), 64u);
  EXPECT_EQ(session.host.forwarder->open_count(), 64u);

  // Once one has ended there is room again.
  programs.pop_back();
  ASSERT_TRUE(session.viewer.next_of<Ended>());
  ASSERT_TRUE(session.host.next_of<Ended>());
  Fd again = dial(first);
  std::uint8_t byte = 7;
  ASSERT_TRUE(write_all(again.get(), {&byte, 1}));
  EXPECT_EQ(read_exact(again.get(), 1), std::vector<std::uint8_t>{7});
}

// What a program sees of one byte it sends through a forward that echoes: true when it came back,
// false when its connection was closed instead, nothing when neither happened in time.
std::optional<bool> echoed_or_closed(int program) {
  std::uint8_t byte = 0x33;
  (void)::send(program, &byte, 1, MSG_NOSIGNAL);  // a connection closed already may refuse it
  for (;;) {
    const ssize_t n = ::recv(program, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1) return byte == 0x33;
    if (n == 0 || errno == ECONNRESET || errno == EPIPE) return false;
    return std::nullopt;
  }
}

// Each forwarded port has a listener of its own, and they accept side by side: programs that
// reach several ports at once while one place is left give one connection, which carries bytes,
// and the rest are closed at once; never is one more open than may be, waiting for a thread that
// never comes.
TEST(Forwarding, ProgramsReachingFourPortsAtOnceNeverOpenMoreThanSixtyFour) {
  Session session;
  ASSERT_TRUE(session.ok());
  Server server(echo);
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 4; ++i) {
    ports.push_back(session.forward(server.port()));
    ASSERT_NE(ports.back(), 0);
  }
  std::vector<Fd> open;
  while (open.size() < 63) {
    open.push_back(dial(ports[open.size() % ports.size()], 10s));
    ASSERT_EQ(echoed_or_closed(open.back().get()), true);
  }

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<Fd> rushing(ports.size());
    {
      std::latch together(static_cast<std::ptrdiff_t>(ports.size()));
      std::vector<std::thread> programs;
      for (std::size_t i = 0; i < ports.size(); ++i) {
        programs.emplace_back([&, i] {
          together.arrive_and_wait();
          rushing[i] = dial(ports[i], 10s);
        });
      }
      for (auto& program : programs) program.join();
    }
    std::optional<Fd> got_in;
    int turned_away = 0;
    for (auto& program : rushing) {
      ASSERT_TRUE(program);
      auto seen = echoed_or_closed(program.get());
      ASSERT_TRUE(seen) << "a program was neither carried nor turned away";
      if (*seen) {
        EXPECT_FALSE(got_in) << "more than 64 connections were open";
        got_in = std::move(program);
      } else {
        ++turned_away;
      }
    }
    EXPECT_EQ(turned_away, 3);
    EXPECT_LE(session.viewer.forwarder->open_count(), kMaxConnections);
    ASSERT_TRUE(got_in);
    // It leaves again, and once both sides have ended it there is one place left.
    got_in.reset();
    ASSERT_TRUE(session.viewer.next_of<Ended>());
    ASSERT_TRUE(session.host.next_of<Ended>());
  }
}

TEST(Forwarding, AHostThatNeverAnswersEndsTheWaitAndIsToldSo) {
  ForwarderOptions options;
  options.answer_wait = 300ms;
  Session session(options, true, false);
  ASSERT_TRUE(session.ok());
  Driver host{session.host.link};
  auto port = session.forward(4000, "db");

  auto started = Clock::now();
  Fd program = dial(port);
  auto open = host.next();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->message, tavrik_proto::tunnel::TunnelMessage(tavrik_proto::tunnel::TunnelMessage::Open{"db", 4000}));

  auto events = session.viewer.until_ended(1);
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_EQ(events, (std::vector<Event>{Notice{"db:4000: the other machine did not answer in time"},
                                       Ended{open->id, 0, 0}}));
  bool closed = false;
  read_to_end(program.get(), &closed);
  EXPECT_TRUE(closed);
  // So that a host that connects late does not keep that connection.
  auto close = host.next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->id, open->id);
  EXPECT_TRUE(close->message.is<tavrik_proto::tunnel::TunnelMessage::Close>());
  EXPECT_EQ(session.viewer.forwarder->open_count(), 0u);
}

TEST(Forwarding, ATargetThatClosesAtOnceLeavesNothingBehind) {
  Session session;
  ASSERT_TRUE(session.ok());
  Server server([](int) {});
  auto port = session.forward(server.port());
  for (int i = 0; i < 200; ++i) {
    Fd program = dial(port);
    bool closed = false;
    read_to_end(program.get(), &closed);
    ASSERT_TRUE(closed) << i;
    // Each side reports the connection, and its end, exactly once.
    for (Side* side : {&session.host, &session.viewer}) {
      auto events = side->until_ended(1);
      ASSERT_GE(events.size(), 2u) << i;
      auto id = events.front().as<Connected>()->id;
      EXPECT_EQ(events.back(), Event(Ended{id, 0, 0})) << i;
    }
  }
  EXPECT_EQ(session.host.forwarder->open_count(), 0u);
  EXPECT_EQ(session.viewer.forwarder->open_count(), 0u);
  EXPECT_EQ(server.accepted(), 200u);
}

TEST(Forwarding, ListenersOpenOnLoopbackOnlyAndSayWhyNot) {
  Session session;
  ASSERT_TRUE(session.ok());
  auto& viewer = *session.viewer.forwarder;

  auto port = viewer.forward({"db.internal", 0, 5432});
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  EXPECT_EQ(session.viewer.next(), Event(TunnelEvent::Listening{target(*port), "db.internal:5432"}));

  auto taken = viewer.forward({"db.internal", *port, 5432});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(),
            "port " + std::to_string(*port) + " could not be opened: Address already in use (os error 98)");
  auto on_host = session.host.forwarder->forward({"db.internal", 0, 5432});
  ASSERT_FALSE(on_host);
  EXPECT_EQ(on_host.error(), "only the machine that connected can forward a port");
  EXPECT_FALSE(session.viewer.events.try_recv());
  EXPECT_FALSE(session.host.events.try_recv());
}

TEST(Forwarding, ConnectionsEndingFromEitherSideWhileDataFlows) {
  Session session;
  ASSERT_TRUE(session.ok());
  // Half the connections go to a target that the test stops while they carry data.
  Server steady(echo), stopped(echo);
  auto to_steady = session.forward(steady.port()), to_stopped = session.forward(stopped.port());
  constexpr int kEach = 4;
  std::vector<std::thread> programs;
  std::latch flowing(2 * kEach);
  for (int i = 0; i < 2 * kEach; ++i) {
    bool program_ends = i < kEach;
    programs.emplace_back([&, program_ends, i] {
      Fd program = dial(program_ends ? to_steady : to_stopped);
      auto chunk = pattern(16384, static_cast<std::uint8_t>(i));
      auto round_trip = [&] { return write_all(program.get(), chunk) && read_exact(program.get(), chunk.size()) == chunk; };
      bool ok = round_trip();
      flowing.count_down();
      for (int round = 1; ok && round < (program_ends ? 20 : 100000); ++round) ok = round_trip();
    });
  }
  flowing.wait();
  stopped.stop();
  for (auto& t : programs) t.join();

  for (Side* side : {&session.viewer, &session.host}) {
    auto events = side->until_ended(2 * kEach);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.is<Ended>(); }), 2 * kEach);
  }
  EXPECT_EQ(session.viewer.forwarder->open_count(), 0u);
  EXPECT_EQ(session.host.forwarder->open_count(), 0u);
}

TEST(Forwarding, TheSessionsEndStopsEverythingSilently) {
  Session session;
  ASSERT_TRUE(session.ok());
  Server server(echo);
  auto port = session.forward(server.port());
  std::vector<Fd> programs;
  for (int i = 0; i < 3; ++i) {
    programs.push_back(dial(port));
    ASSERT_TRUE(session.host.next_of<Connected>());
    ASSERT_TRUE(session.viewer.next_of<Connected>());
  }
  // One keeps writing while everything stops under it.
  std::atomic<bool> done{false};
  std::thread busy([&] {
    auto chunk = pattern(65536);
    while (!done.load() && write_all(programs[0].get(), chunk)) {
    }
  });

  for (Side* side : {&session.viewer, &session.host}) {
    side->stop();
    side->forwarder->close_everything();
    EXPECT_EQ(side->forwarder->open_count(), 0u);
    EXPECT_FALSE(side->events.try_recv());
  }
  done.store(true);
  ::shutdown(programs[0].get(), SHUT_WR);
  busy.join();
  for (auto& program : programs) {
    bool closed = false;
    read_to_end(program.get(), &closed);
    EXPECT_TRUE(closed);
  }
  EXPECT_FALSE(dial(port, 1s)) << "the listener is closed";
}

TEST(Forwarding, AListenerOutOfDescriptorsForAMomentGoesOn) {
  Session session;
  ASSERT_TRUE(session.ok());
  Server server(echo);
  auto port = session.forward(server.port());

  // A program's socket made while descriptors are still to be had, connected while none are:
  // its connection waits in the backlog while the listener's accepts fail.
  Fd program(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected = ::connect(program.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Long enough for several failed accepts; there is nothing to wait on but the clock.
  std::this_thread::sleep_for(300ms);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(connected, 0);

  set_timeout(program.get(), 20s);
  auto hello = pattern(100);
  ASSERT_TRUE(write_all(program.get(), hello));
  EXPECT_EQ(read_exact(program.get(), hello.size()), hello);
  auto connected_event = session.viewer.next_of<Connected>();
  EXPECT_TRUE(connected_event);
  EXPECT_FALSE(session.viewer.events.try_recv()) << "no notice that the port stopped";
}

}  // namespace
