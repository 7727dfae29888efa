// One forwarder behind its stand-in session loop, with the other machine played by hand on the
// other end of the session: what it answers, and what it does with what it is sent.

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace tunnel_testing;
using tavrik_proto::tunnel::TunnelMessage;
using tavrik_session::tunnel::kMaxUnackedMessages;
using tavrik_session::tunnel::kReadSize;
using tavrik_session::tunnel::kWindow;
using tavrik_session::tunnel::ForwarderOptions;
using Event = TunnelEvent;
using Connected = TunnelEvent::ProgramConnected;
using Ended = TunnelEvent::ConnectionEnded;
using Notice = TunnelEvent::TunnelNotice;

// The largest a socket's send buffer may grow to on this machine (4 MiB where it cannot be read).
std::size_t largest_send_buffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0, usual = 0, most = 0;
  return in >> least >> usual >> most ? most : std::size_t{4} << 20;
}

// A host with a forwarder, and the viewer's end of its session in the test's hands.
struct HostByHand : ::testing::Test {
  HostByHand() : session({}, false, true), viewer{session.viewer.link} {}

  // Opens connection `id` to 127.0.0.1:`port` and expects it to be opened (acknowledgements of
  // earlier connections may arrive meanwhile).
  void open(std::uint16_t id, std::uint16_t port) {
    ASSERT_TRUE(viewer.send(id, TunnelMessage::Open{"127.0.0.1", port}));
    auto answer = viewer.next();
    while (answer && answer->id != id && answer->message.is<TunnelMessage::Ack>()) answer = viewer.next();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->id, id);
    ASSERT_EQ(answer->message, TunnelMessage(TunnelMessage::Opened{}));
  }
  bool data(std::uint16_t id, std::vector<std::uint8_t> bytes) { return viewer.send(id, TunnelMessage::Data{std::move(bytes)}); }

  Session session;
  Driver viewer;
};

TEST_F(HostByHand, OpensUpToSixtyFourConnectionsAndThenRefuses) {
  Server server(echo);
  for (std::uint16_t id = 0; id < 64; ++id) open(id, server.port());
  ASSERT_TRUE(viewer.send(64, TunnelMessage::Open{"127.0.0.1", server.port()}));
  auto refused = viewer.next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->id, 64);
  EXPECT_EQ(refused->message, TunnelMessage(TunnelMessage::Failed{"too many forwarded connections are already open"}));

  ASSERT_TRUE(viewer.send(3, TunnelMessage::Close{}));
  EXPECT_EQ(session.host.next_of<Ended>(), (Ended{3, 0, 0}));
  open(64, server.port());
  EXPECT_EQ(session.host.forwarder->open_count(), 64u);
}

TEST_F(HostByHand, AReusedIdStopsTheOldConnectionBeforeTheNewOneStarts) {
  Sink old_target;
  Server new_target(echo);
  open(5, old_target.port());
  ASSERT_TRUE(data(5, pattern(4)));
  auto ack = viewer.next();
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->message, TunnelMessage(TunnelMessage::Ack{4}));

  open(5, new_target.port());
  EXPECT_EQ(old_target.received(), pattern(4)) << "the old target's connection ended";
  EXPECT_EQ(session.host.until_ended(1), (std::vector<Event>{Connected{5, target(old_target.port())}, Ended{5, 0, 4}}));
  EXPECT_EQ(session.host.next(), Event(Connected{5, target(new_target.port())}));

  // Only the new target answers on the id, and nothing of the old one ends it.
  ASSERT_TRUE(data(5, {'h', 'i'}));
  std::multiset<std::pair<int, std::size_t>> got;  // kind, and the data size or ack total
  for (int i = 0; i < 2; ++i) {
    auto m = viewer.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 5);
    if (auto* d = m->message.as<TunnelMessage::Data>()) got.insert({3, d->bytes.size()});
    if (auto* a = m->message.as<TunnelMessage::Ack>()) got.insert({4, a->upto});
  }
  EXPECT_EQ(got, (std::multiset<std::pair<int, std::size_t>>{{3, 2}, {4, 2}}));
  EXPECT_EQ(session.host.forwarder->open_count(), 1u);
  EXPECT_FALSE(viewer.next(200ms)) << "no close for the reused id";
}

TEST_F(HostByHand, AnEndFromTheOtherSideFirstWritesOutWhatArrived) {
  struct Case {
    TunnelMessage end;
    std::string reason;
  } cases[] = {
      {TunnelMessage::Close{}, "the connection was closed at the other end"},
      {TunnelMessage::Close{"bye"}, "bye"},
      {TunnelMessage::Failed{"gone"}, "gone"},
  };
  std::uint16_t id = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // A target that reads late, so that the data is still queued when the end arrives.
    Sink sink(true, 4096);
    open(id, sink.port());
    std::vector<std::uint8_t> sent;
    for (int i = 0; i < 12; ++i) {
      auto chunk = pattern(kReadSize, static_cast<std::uint8_t>(i));
      sent.insert(sent.end(), chunk.begin(), chunk.end());
      ASSERT_TRUE(data(id, std::move(chunk)));
    }
    ASSERT_TRUE(viewer.send(id, c.end));
    sink.release();
    EXPECT_EQ(sink.received(), sent);
    EXPECT_EQ(session.host.until_ended(1),
              (std::vector<Event>{Connected{id, target(sink.port())}, Notice{target(sink.port()) + ": " + c.reason},
                                  Ended{id, 0, sent.size()}}));
    ++id;
  }
}

TEST_F(HostByHand, SmallMessagesInsideTheWindowNeverEndAConnection) {
  Sink sink(true, 4096);
  open(1, sink.port());
  // As a sender that keeps to the window: 1,000-byte messages until the target's buffers are
  // full and the whole window waits in the host's queue, hundreds of messages deep.
  std::vector<std::uint8_t> sent;
  std::uint64_t acked = 0;
  for (int i = 0; sent.size() < (64u << 20); ++i) {
    if (sent.size() + 1000 - acked <= kWindow) {
      auto chunk = pattern(1000, static_cast<std::uint8_t>(i));
      sent.insert(sent.end(), chunk.begin(), chunk.end());
      ASSERT_TRUE(data(1, std::move(chunk)));
      while (auto m = viewer.next(0ms)) {
        ASSERT_TRUE(m->message.is<TunnelMessage::Ack>());
        acked = m->message.as<TunnelMessage::Ack>()->upto;
      }
      continue;
    }
    auto m = viewer.next(300ms);
    if (!m) break;  // acknowledgements stopped: the target's buffers are full
    ASSERT_TRUE(m->message.is<TunnelMessage::Ack>());
    acked = m->message.as<TunnelMessage::Ack>()->upto;
  }
  EXPECT_GT((sent.size() - acked) / 1000, 400u) << "messages waiting in the host";

  sink.release();
  while (acked < sent.size()) {
    auto m = viewer.next();
    ASSERT_TRUE(m && m->message.is<TunnelMessage::Ack>());
    acked = m->message.as<TunnelMessage::Ack>()->upto;
  }
  ASSERT_TRUE(viewer.send(1, TunnelMessage::Close{}));
  EXPECT_EQ(sink.received(), sent);
  auto events = session.host.until_ended(1);
  EXPECT_EQ(events.back(), Event(Ended{1, 0, sent.size()}));
}

TEST_F(HostByHand, ASenderThatIgnoresTheWindowIsCutOffAndTold) {
  Sink sink(true, 4096);
  open(2, sink.port());
  bool closed = false;
  std::optional<Driver::Message> m;
  for (int i = 0; i < 2048 && !closed; ++i) {
    ASSERT_TRUE(data(2, pattern(kReadSize)));
    while ((m = viewer.next(0ms))) closed = closed || m->message.is<TunnelMessage::Close>();
  }
  while (!closed && (m = viewer.next())) closed = m->message.is<TunnelMessage::Close>();
  EXPECT_TRUE(closed);
  auto events = session.host.until_ended(1);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], Event(Notice{target(sink.port()) + ": the forwarded connection fell too far behind"}));
}

// What waits for the session loop (here the data that overflowed the queue) keeps its place: the
// close sent after it is handled after it, so the connection ends as falling behind, not as
// closed by the other side.
TEST_F(HostByHand, FramesBehindOneLeftForTheSessionLoopWaitTheirTurn) {
  Sink sink(true, 4096);
  open(2, sink.port());
  session.host.hold->set(true);
  const auto& read = session.host.link->stats().frames_in;
  const auto before = read.load();
  // More than the socket's buffers and the queue hold together: the system lets a send buffer
  // grow to the largest tcp_wmem allows.
  const int kMessages = static_cast<int>((largest_send_buffer() + kWindow) / kReadSize) + 64;
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(data(2, pattern(kReadSize)));
  ASSERT_TRUE(viewer.send(2, TunnelMessage::Close{"bye"}));
  // The host's link has read the close (and taken or left each frame) before the loop goes on. Its
  // reader offers nothing to wait on; its counter is polled.
  const auto deadline = Clock::now() + 20s;
  while (read.load() < before + kMessages + 1 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_GE(read.load(), before + kMessages + 1);
  session.host.hold->set(false);
  auto events = session.host.until_ended(1);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], Event(Notice{target(sink.port()) + ": the forwarded connection fell too far behind"}));
}

TEST_F(HostByHand, AReaderKeepsToTheWindowAndToTheMessageCap) {
  constexpr std::size_t kTotal = 4 << 20;
  auto source = pattern(kTotal);
  // Small pieces with pauses first, so that reads stay small, then the rest at once.
  Server server([&](int fd) {
    std::size_t at = 0;
    for (int i = 0; i < 300; ++i, at += 400) {
      if (!write_all(fd, {source.data() + at, 400})) return;
      std::this_thread::sleep_for(200us);
    }
    write_all(fd, {source.data() + at, kTotal - at});
    read_to_end(fd);
  });
  open(7, server.port());

  std::vector<std::uint8_t> received;
  // Data until the host's reader has stopped for want of acknowledgements.
  auto collect = [&] {
    std::size_t messages = 0;
    while (auto m = viewer.next(500ms)) {
      if (auto* d = m->message.as<TunnelMessage::Data>()) received.insert(received.end(), d->bytes.begin(), d->bytes.end());
      ++messages;
    }
    return messages;
  };

  auto messages = collect();
  EXPECT_LE(messages, kMaxUnackedMessages);
  EXPECT_LT(received.size(), kWindow + kReadSize);
  EXPECT_TRUE(messages == kMaxUnackedMessages || received.size() >= kWindow) << messages << " " << received.size();

  // More than was sent counts as what was sent: the window opens once, not for ever.
  ASSERT_TRUE(viewer.send(7, TunnelMessage::Ack{std::uint64_t{1} << 50}));
  auto before = received.size();
  collect();
  EXPECT_GT(received.size(), before);
  EXPECT_LT(received.size(), before + kWindow + kReadSize);

  while (received.size() < kTotal) {
    ASSERT_TRUE(viewer.send(7, TunnelMessage::Ack{received.size()}));
    auto m = viewer.next();
    ASSERT_TRUE(m && m->message.is<TunnelMessage::Data>());
    auto& bytes = m->message.as<TunnelMessage::Data>()->bytes;
    received.insert(received.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(received, source);
}

TEST_F(HostByHand, MessagesThatDoNotFitChangeNothing) {
  Server server(echo);
  open(1, server.port());
  // Unknown ids, an unknown kind, payloads that do not decode, data over 32,768 bytes.
  ASSERT_TRUE(viewer.send(9, TunnelMessage::Data{{1, 2, 3}}));
  ASSERT_TRUE(viewer.send(9, TunnelMessage::Ack{3}));
  ASSERT_TRUE(viewer.send(9, TunnelMessage::Opened{}));
  ASSERT_TRUE(viewer.send(9, TunnelMessage::Close{}));
  ASSERT_TRUE(viewer.send_raw(1, 6, {0, 1}));
  ASSERT_TRUE(viewer.send_raw(2, 0, {0, 9, 'l'}));
  ASSERT_TRUE(viewer.send_raw(2, 0, [] {
    std::vector<std::uint8_t> p{0x01, 0x01};  // a 257-byte host text
    p.resize(2 + 257 + 2, 'a');
    return p;
  }()));
  ASSERT_TRUE(viewer.send_raw(1, 4, {0, 0, 0}));
  ASSERT_TRUE(viewer.send_raw(1, 3, pattern(kReadSize + 1)));
  ASSERT_TRUE(viewer.send_raw(1, 5, {0, 5, 'x'}));

  ASSERT_TRUE(data(1, {'o', 'k'}));
  std::set<int> kinds;
  for (int i = 0; i < 2; ++i) {
    auto m = viewer.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 1);
    kinds.insert(m->message.kind());
    if (auto* d = m->message.as<TunnelMessage::Data>()) {
      EXPECT_EQ(d->bytes, (std::vector<std::uint8_t>{'o', 'k'}));
    }
    if (auto* a = m->message.as<TunnelMessage::Ack>()) {
      EXPECT_EQ(a->upto, 2u);
    }
  }
  EXPECT_EQ(kinds, (std::set<int>{3, 4}));
  EXPECT_EQ(session.host.next(), Event(Connected{1, target(server.port())}));
  EXPECT_FALSE(session.host.events.try_recv());
  EXPECT_EQ(session.host.forwarder->open_count(), 1u);
}

TEST(HostDials, ASlowConnectHoldsUpNoOtherRequestAndACloseAbandonsIt) {
  ForwarderOptions options;
  options.connect_timeout = 1s;
  Session session(options, false, true);
  ASSERT_TRUE(session.ok());
  Driver viewer{session.viewer.link};
  HangingTarget hanging;
  Server server(echo);

  ASSERT_TRUE(viewer.send(1, TunnelMessage::Open{"127.0.0.1", hanging.port}));
  ASSERT_TRUE(viewer.send(2, TunnelMessage::Open{"127.0.0.1", server.port()}));
  // Answered while the first is still connecting, and carrying bytes.
  auto answer = viewer.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, 2);
  EXPECT_EQ(answer->message, TunnelMessage(TunnelMessage::Opened{}));
  EXPECT_EQ(session.host.forwarder->open_count(), 2u) << "a dial counts as open";
  ASSERT_TRUE(viewer.send(2, TunnelMessage::Data{{'h', 'i'}}));
  for (answer = viewer.next(); answer && !answer->message.is<TunnelMessage::Data>();) answer = viewer.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message, TunnelMessage(TunnelMessage::Data{{'h', 'i'}}));

  // The viewer gives up on the first: the host says nothing more of it, even once its connect ends.
  ASSERT_TRUE(viewer.send(1, TunnelMessage::Close{}));
  while (auto m = viewer.next(1500ms)) {
    EXPECT_NE(m->id, 1) << "nothing more of an abandoned request";
  }
  // It counted as open until its connect ended.
  EXPECT_TRUE(eventually([&] { return session.host.forwarder->open_count() == 1; }));
  EXPECT_EQ(session.host.next(), Event(Connected{2, target(server.port())}));
  EXPECT_FALSE(session.host.events.try_recv());

  // A request that is not abandoned hears why it failed.
  ASSERT_TRUE(viewer.send(3, TunnelMessage::Open{"127.0.0.1", hanging.port}));
  auto failed = viewer.next();
  while (failed && failed->id != 3) failed = viewer.next();
  ASSERT_TRUE(failed && failed->message.is<TunnelMessage::Failed>());
  EXPECT_TRUE(failed->message.as<TunnelMessage::Failed>()->detail.starts_with(target(hanging.port) +
                                                                              " could not be reached: "))
      << failed->message.as<TunnelMessage::Failed>()->detail;
}

TEST(ViewerByHand, RefusesToOpenConnectionsForTheHost) {
  Session session({}, true, false);
  ASSERT_TRUE(session.ok());
  Driver host{session.host.link};
  ASSERT_TRUE(host.send(3, TunnelMessage::Open{"127.0.0.1", 22}));
  auto answer = host.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, 3);
  EXPECT_EQ(answer->message,
            TunnelMessage(TunnelMessage::Failed{"the machine you connected to cannot open connections through this one"}));
  EXPECT_FALSE(session.viewer.events.try_recv());
}

}  // namespace
