// A running link: frames on every channel, keepalive and round trip, goodbyes, the idle end,
// the send scheduler's drops, and ending against a peer that no longer reads.

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "peer.hpp"
#include "tavrik-base/bytes.hpp"
#include "tavrik-base/thread.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-proto/files.hpp"
#include "tavrik-proto/session.hpp"
#include "tavrik-proto/tunnel.hpp"
#include "support/identity.hpp"
#include "support/wrapped_writer.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_net::testing::identity;
using tavrik_net::NetError;
using tavrik_net::link::ByeReason;
using tavrik_net::link::Control;
using tavrik_net::link::Incoming;
using tavrik_net::link::Link;
using tavrik_net::link::LinkEvent;
using tavrik_net::link::LinkOptions;
using tavrik_net::link::Offer;
using tavrik_net::link::Outgoing;
using tavrik_net::link::Role;
using tavrik_net::testing::device;
using tavrik_net::testing::ScriptedPeer;
using tavrik_proto::wire::Channel;
namespace secure = tavrik_net::secure;
namespace session = tavrik_proto::session;
namespace testing_ = tavrik_net::testing;
using Identity = tavrik_crypto::identity::Identity;

LinkOptions options(Role role, tavrik_crypto::identity::DeviceId id) {
  LinkOptions o;
  o.name = role == Role::Host ? "host" : "viewer";
  o.device_id = id;
  o.capabilities = role == Role::Host ? 0xF9 : 0xFB;
  o.role = role;
  o.handshake_timeout = 5s;
  o.keepalive = 100ms;
  // Generous, so that a loaded machine never ends a link mid-test; the tests about silence set
  // their own.
  o.idle_timeout = 10s;
  o.session_id = role == Role::Host ? tavrik_net::link::new_session_id() : 0;
  return o;
}

// Two real links over secure transports on loopback.
struct Pair {
  std::shared_ptr<Link> viewer, host;
};
Pair open_pair(LinkOptions viewer_options = options(Role::Client, identity(1)->device_id),
               LinkOptions host_options = options(Role::Host, identity(2)->device_id)) {
  auto viewer_id = identity(1), host_id = identity(2);
  auto [a, b] = testing_::transport_pair();
  Pair pair;
  std::thread t([&, b = std::move(b)]() mutable {
    auto s = secure::SecureTransport::establish(std::move(b), {5s, host_id, secure::role_host, std::nullopt});
    if (s) pair.host = std::move(*Link::open(std::move(*s), host_options));
  });
  auto s = secure::SecureTransport::establish(std::move(a), {5s, viewer_id, secure::role_connecting, std::nullopt});
  if (s) pair.viewer = std::move(*Link::open(std::move(*s), viewer_options));
  t.join();
  return pair;
}

// A cleartext link of ours against a scripted peer that has done its half of the handshake.
struct RunningLink {
  std::shared_ptr<Link> link;
  std::unique_ptr<ScriptedPeer> peer;
};
using TransportPair = std::pair<std::unique_ptr<tavrik_net::transport::Transport>,
                                std::unique_ptr<tavrik_net::transport::Transport>>;
RunningLink scripted(Role ours, LinkOptions o = {}, TransportPair transports = testing_::transport_pair()) {
  auto [a, b] = std::move(transports);
  auto peer = std::make_unique<ScriptedPeer>(std::move(*b->split()));
  auto bytes = ScriptedPeer::preamble();
  Role theirs = ours == Role::Host ? Role::Client : Role::Host;
  ScriptedPeer::append(bytes, ScriptedPeer::hello(theirs, device(2)));
  if (theirs == Role::Host) ScriptedPeer::append(bytes, Control::Ready{3, 0xF9});
  peer->send_raw(bytes);
  if (o.name.empty()) o = options(ours, device(1));
  o.allow_cleartext = true;
  auto link = Link::open(std::move(a), o);
  EXPECT_TRUE(link) << link.error().text();
  return {link ? *link : nullptr, std::move(peer)};
}

// The first Ended event within `timeout`, skipping other events.
std::optional<std::optional<std::string>> ended(Link& link, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = link.next_event(50ms);
    if (event && event->is<LinkEvent::Ended>()) return event->as<LinkEvent::Ended>()->reason;
  }
  return std::nullopt;
}

// Waits, by polling the link's events, until `condition` holds or `timeout` passes.
template <class Condition>
bool eventually(Link& link, Condition condition, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    link.next_event(10ms);
  }
  return true;
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + (i >> 16));
  return v;
}

TEST(LinkRun, CarriesFramesOnEveryChannel) {
  auto pair = open_pair();
  ASSERT_TRUE(pair.viewer && pair.host);

  namespace input = tavrik_pal::input;
  input::InputMessage move = input::InputMessage::Event{
      input::InputEvent{input::InputEvent::PointerMove{input::PointerPosition{input::PointerPosition::Absolute{10, 20}}}}};
  auto picture = pattern(16 << 20);
  tavrik_proto::video::FrameMeta meta;
  meta.sequence = 42;
  meta.self_contained = true;
  auto audio = pattern(3000);

  ASSERT_TRUE(pair.viewer->send_control(Control::Chat{"hello"}));
  ASSERT_TRUE(pair.viewer->send(std::move(*session::frame_input(move))));
  ASSERT_TRUE(pair.host->send(session::frame_video(meta, picture)));
  ASSERT_TRUE(pair.viewer->send(Outgoing(Channel::Audio, 7, 0x40, audio)));
  ASSERT_TRUE(pair.viewer->send(std::move(*session::frame_clipboard("copied text"))));
  ASSERT_TRUE(pair.viewer->send(*tavrik_proto::files::frame_file(tavrik_proto::files::FileMessage::Cancel{5, "stop"})));
  ASSERT_TRUE(pair.viewer->send(
      *tavrik_proto::tunnel::frame_tunnel(3, tavrik_proto::tunnel::TunnelMessage::Data{{1, 2, 3}})));

  std::vector<Incoming> at_host;
  while (at_host.size() < 6) {
    auto event = pair.host->next_event(30s);
    ASSERT_TRUE(event && event->is<LinkEvent::Received>());
    at_host.push_back(std::move(event->as<LinkEvent::Received>()->message));
  }
  auto find = [&](auto tag) -> const decltype(tag)* {
    for (auto& m : at_host)
      if (auto* x = m.as<decltype(tag)>()) return x;
    return nullptr;
  };
  ASSERT_TRUE(find(Incoming::Control{Control::Chat{}}));
  EXPECT_EQ(find(Incoming::Control{Control::Chat{}})->message, Control(Control::Chat{"hello"}));
  ASSERT_TRUE(find(Incoming::Input{move}));
  EXPECT_EQ(find(Incoming::Input{move})->message, move);
  const auto* other = find(Incoming::Other{});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->header.kind, 7);
  EXPECT_EQ(other->header.flags, 0x40);
  EXPECT_EQ(other->payload, audio);
  ASSERT_TRUE(find(Incoming::Clipboard{}));
  EXPECT_EQ(find(Incoming::Clipboard{})->text, "copied text");
  ASSERT_TRUE(find(Incoming::Files{tavrik_proto::files::FileMessage::Cancel{}}));
  const auto* tunnel = find(Incoming::Tunnel{});
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->id, 3);

  auto event = pair.viewer->next_event(30s);
  ASSERT_TRUE(event && event->is<LinkEvent::Received>());
  const auto* video = event->as<LinkEvent::Received>()->message.as<Incoming::Video>();
  ASSERT_TRUE(video);
  const auto* frame = video->message.as<tavrik_proto::video::VideoMessage::Frame>();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->meta, meta);
  EXPECT_TRUE(frame->data == picture);

  EXPECT_GE(pair.viewer->stats().bytes_in.load(), picture.size());
  EXPECT_GE(pair.host->stats().frames_out.load(), 1u);
  EXPECT_GT(pair.host->stats().last_heard_micros.load(), 0u);
}

TEST(LinkRun, LargeAndSmallFramesArriveWholeHoweverTheBytesAreCut) {
  // Payloads on both sides of the size from which the reader reads a frame straight into its
  // payload, the channel's largest, and small frames glued to their ends.
  auto s = scripted(Role::Client);
  ASSERT_TRUE(s.link);
  const std::vector<std::size_t> sizes = {131071, 131072, 3, 262144, 0, 200000, 1};
  std::vector<std::uint8_t> wire;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto payload = pattern(sizes[i] + i);
    payload.resize(sizes[i]);
    ScriptedPeer::append(wire, Channel::Audio, static_cast<std::uint8_t>(i), payload);
  }
  for (std::size_t at = 0; at < wire.size(); at += 7919) {
    s.peer->send_raw(std::span(wire).subspan(at, std::min<std::size_t>(7919, wire.size() - at)));
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::optional<LinkEvent> event;
    do event = s.link->next_event(20s);
    while (event && event->is<LinkEvent::Received>() && !event->as<LinkEvent::Received>()->message.is<Incoming::Other>());
    ASSERT_TRUE(event && event->is<LinkEvent::Received>()) << i;
    const auto* other = event->as<LinkEvent::Received>()->message.as<Incoming::Other>();
    EXPECT_EQ(other->header.kind, i);
    auto expected = pattern(sizes[i] + i);
    expected.resize(sizes[i]);
    EXPECT_TRUE(other->payload == expected) << i;
  }
  EXPECT_EQ(s.link->stats().frames_in.load(), sizes.size());
}

TEST(LinkRun, KeepalivesHoldASilentSessionOpenAndMeasureTheRoundTrip) {
  auto viewer_options = options(Role::Client, identity(1)->device_id);
  auto host_options = options(Role::Host, identity(2)->device_id);
  // Ten keepalive intervals, so that a loaded machine that delays a ping does not end the link.
  viewer_options.idle_timeout = host_options.idle_timeout = 1000ms;
  auto pair = open_pair(viewer_options, host_options);
  ASSERT_TRUE(pair.viewer && pair.host);
  // Well over two idle limits of silence from the engine: only the links' own pings cross.
  auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until) {
    auto event = pair.viewer->next_event(50ms);
    ASSERT_FALSE(event) << "an event on a silent link";
  }
  EXPECT_TRUE(pair.viewer->alive());
  EXPECT_TRUE(pair.host->alive());
  EXPECT_FALSE(pair.host->next_event(0ms));
  EXPECT_GT(pair.viewer->stats().rtt_micros.load(), 0u);
  EXPECT_GT(pair.host->stats().rtt_micros.load(), 0u);
}

TEST(LinkRun, AGoodbyeReachesThePeerWithItsReason) {
  struct Row {
    ByeReason reason;
    const char* detail;
    const char* text;
  };
  const Row rows[] = {
      {ByeReason::Closed, "", "the peer ended the session: Closed"},
      {ByeReason::Closed, "session ended", "the peer ended the session: Closed, session ended"},
      {ByeReason::Refused, "wrong password", "the peer ended the session: Refused, wrong password"},
  };
  for (const auto& row : rows) {
    auto pair = open_pair();
    ASSERT_TRUE(pair.viewer && pair.host);
    pair.host->shutdown(row.reason, row.detail);
    auto reason = ended(*pair.viewer);
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, std::optional<std::string>(row.text));
    EXPECT_FALSE(pair.viewer->alive());

    auto after = pair.host->send_control(Control::Chat{"too late"});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), "link closed: the link is closed");
  }
}

TEST(LinkRun, ShutdownThenDropWritesTheByeFirstAndOnlyOnce) {
  LinkOptions o = options(Role::Client, device(1));
  o.idle_timeout = 30s;  // how long a peer could hold the end at most
  auto s = scripted(Role::Client, o);
  ASSERT_TRUE(s.link);
  // The peer reads everything until this side's half-close, and closes its own half once it has
  // the goodbye, as a peer does.
  std::vector<Control::Bye> byes;
  std::thread peer([&] {
    while (auto frame = s.peer->next_frame(20s)) {
      if (frame->header.channel != Channel::Control) continue;
      auto message = tavrik_proto::control::decode_control(frame->header.kind, frame->payload);
      if (!message || !message->is<Control::Bye>()) continue;
      byes.push_back(*message->as<Control::Bye>());
      s.peer->writer().close();
    }
  });
  s.link->shutdown(ByeReason::Restarting, "back soon");
  s.link->shutdown(ByeReason::Closed, "again");
  auto start = std::chrono::steady_clock::now();
  s.link.reset();
  // A second or so at worst by design; far from the 30 s the peer could have held it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  peer.join();

  EXPECT_TRUE(s.peer->closed());  // the half-close came after the Bye
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_EQ(byes[0], (Control::Bye{ByeReason::Restarting, "back soon"}));
}

TEST(LinkRun, AfterBothThreadsEndNothingWaits) {
  auto s = scripted(Role::Client);
  ASSERT_TRUE(s.link);
  s.peer->writer().close();  // the peer closes: the reader ends without a reason
  auto reason = ended(*s.link);
  ASSERT_TRUE(reason);
  EXPECT_FALSE(*reason);
  // The writer ends too once `alive` is clear; then events run dry at once.
  ASSERT_TRUE(eventually(*s.link, [&] { return s.link->try_send(Outgoing(Channel::Control, 15, 0, {})).has_value() == false; }));
  auto tried = s.link->try_send(Outgoing(Channel::Control, 15, 0, {}));
  EXPECT_EQ(tried.error().text(), "link closed: the writer thread has stopped");
  while (s.link->next_event(0ms)) {
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.link->next_event(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(LinkRun, TheReaderAnswersPingsAndCountsWhatItDoesNotKnow) {
  auto s = scripted(Role::Client);
  ASSERT_TRUE(s.link);
  std::vector<std::uint8_t> bytes;
  ScriptedPeer::append(bytes, Control::Ping{42, 1234});
  ScriptedPeer::append(bytes, Channel::Control, 16, std::vector<std::uint8_t>{1, 2});
  ScriptedPeer::append(bytes, Channel::Audio, 9, std::vector<std::uint8_t>{7, 7}, 0x03);
  ScriptedPeer::append(bytes, Control::Chat{"after"});
  s.peer->send_raw(bytes);

  auto pong = s.peer->next_control<Control::Pong>();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, (Control::Pong{42, 1234}));

  auto first = s.link->next_event(5s);
  ASSERT_TRUE(first && first->is<LinkEvent::Received>());
  const auto* other = first->as<LinkEvent::Received>()->message.as<Incoming::Other>();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->header.kind, 9);
  EXPECT_EQ(other->payload, (std::vector<std::uint8_t>{7, 7}));
  auto second = s.link->next_event(5s);
  ASSERT_TRUE(second && second->is<LinkEvent::Received>());
  EXPECT_TRUE(second->as<LinkEvent::Received>()->message.is<Incoming::Control>());
  EXPECT_EQ(s.link->stats().unknown.load(), 1u);
  EXPECT_EQ(s.link->stats().frames_in.load(), 4u);  // Ready is the handshake's, not counted
}

TEST(LinkRun, RoundTripsComeFromPongsAndNeverGoNegative) {
  auto s = scripted(Role::Client);
  ASSERT_TRUE(s.link);
  auto ping = s.peer->next_control<Control::Ping>();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->token, 0u);  // the writer's first ping
  std::vector<std::uint8_t> bytes;
  ScriptedPeer::append(bytes, Control::Pong{ping->token, ping->sent_micros});
  s.peer->send_raw(bytes);
  ASSERT_TRUE(eventually(*s.link, [&] { return s.link->stats().rtt_micros.load() > 0; }));

  bytes.clear();
  ScriptedPeer::append(bytes, Control::Pong{9, std::uint64_t{1} << 62});  // sent "in the future"
  s.peer->send_raw(bytes);
  ASSERT_TRUE(eventually(*s.link, [&] { return s.link->stats().rtt_micros.load() == 0; }));
}

TEST(LinkRun, TheReaderEndsWithTheReasonItFound) {
  std::vector<std::uint8_t> too_large;
  tavrik_proto::wire::FrameHeader{Channel::Input, 0, 0, 16385}.write(too_large);
  std::vector<std::uint8_t> short_ping;
  ScriptedPeer::append(short_ping, Channel::Control, 2, std::vector<std::uint8_t>{0, 0, 0, 1});
  struct Row {
    std::vector<std::uint8_t> bytes;
    std::string reason;
  };
  std::vector<std::uint8_t> too_large_picture;
  tavrik_proto::wire::FrameHeader{Channel::Video, 0, 0, (64 << 20) + 1}.write(too_large_picture);
  const Row rows[] = {
      {too_large, "framing error: Input frame claims 16385 bytes, limit is 16384"},
      {too_large_picture, "framing error: Video frame claims 67108865 bytes, limit is 67108864"},
      {short_ping,
       "protocol error: malformed `token`: a complete Control frame of 4 bytes ran out reading `token`: needed 8, "
       "had 4"},
  };
  for (const auto& row : rows) {
    auto s = scripted(Role::Client);
    ASSERT_TRUE(s.link);
    s.peer->send_raw(row.bytes);
    auto reason = ended(*s.link);
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, std::optional<std::string>(row.reason));
  }
}

TEST(LinkRun, APeerThatFallsSilentIsGivenUp) {
  LinkOptions o = options(Role::Client, device(1));
  o.idle_timeout = 1100ms;
  auto s = scripted(Role::Client, o);
  ASSERT_TRUE(s.link);
  auto start = std::chrono::steady_clock::now();
  auto reason = ended(*s.link, 10s);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, std::optional<std::string>("nothing heard from the peer for 1 seconds"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
}

// Flips one bit of the next send once armed, as something between the machines might.
class TamperingWriter final : public tavrik_net::testing::ForwardingWriter {
 public:
  TamperingWriter(std::unique_ptr<tavrik_net::transport::TransportWriter> inner, std::atomic<bool>& armed)
      : ForwardingWriter(std::move(inner)), armed_(armed) {}
  std::expected<void, NetError> send(std::span<const std::uint8_t> bytes) override {
    if (!armed_.exchange(false)) return inner().send(bytes);
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    copy.back() ^= 0x01;
    return inner().send(copy);
  }

 private:
  std::atomic<bool>& armed_;
};

TEST(LinkRun, ATamperedRecordEndsTheSessionAsUntrustworthy) {
  auto viewer_id = identity(1), host_id = identity(2);
  std::atomic<bool> armed{false};
  auto [a, b] = testing_::transport_pair();
  std::shared_ptr<Link> host;
  std::thread t([&, b = std::move(b)]() mutable {
    using Tampering = tavrik_net::testing::WrappedWriterTransport<TamperingWriter, std::atomic<bool>&>;
    auto s = secure::SecureTransport::establish(std::make_unique<Tampering>(std::move(b), "tcp", armed),
                                                {5s, host_id, secure::role_host, std::nullopt});
    if (s) host = std::move(*Link::open(std::move(*s), options(Role::Host, host_id->device_id)));
  });
  auto s = secure::SecureTransport::establish(std::move(a), {5s, viewer_id, secure::role_connecting, std::nullopt});
  ASSERT_TRUE(s);
  auto viewer = Link::open(std::move(*s), options(Role::Client, viewer_id->device_id));
  t.join();
  ASSERT_TRUE(viewer && host);
  armed = true;
  ASSERT_TRUE(host->send_control(Control::Chat{"altered on the way"}));
  auto reason = ended(**viewer);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, std::optional<std::string>("a message from the peer did not decrypt, so the session is not "
                                                "trustworthy and has been closed"));
}

TEST(LinkRun, VideoFramesQueuedFasterThanTheyGoOutAreDropped) {
  // Made before the link opens: filling 96 MiB takes a slow machine a while.
  std::vector<Outgoing> pictures;
  for (std::uint64_t i = 0; i < 6; ++i) {
    tavrik_proto::video::FrameMeta meta;
    meta.sequence = i;
    pictures.push_back(session::frame_video(meta, std::vector<std::uint8_t>(16 << 20, 0x33)));
  }
  // The peer never says a word and reads only at the end: give it a minute before the link ends.
  LinkOptions o = options(Role::Host, device(1));
  o.idle_timeout = 60s;
  auto s = scripted(Role::Host, o);
  ASSERT_TRUE(s.link);
  // The peer reads nothing yet: the first 16 MiB frame blocks the writer, the rest wait behind it.
  for (auto& picture : pictures) ASSERT_TRUE(s.link->send(std::move(picture)));
  std::uint64_t video_frames = 0;
  while (video_frames + s.link->stats().dropped.load() < 6) {
    auto frame = s.peer->next_frame(30s);
    if (!frame) break;
    if (frame->header.channel == Channel::Video) ++video_frames;
  }
  EXPECT_GE(s.link->stats().dropped.load(), 1u);
  EXPECT_TRUE(s.link->full_frame_needed().load());
  EXPECT_EQ(video_frames + s.link->stats().dropped.load(), 6u);
}

TEST(LinkRun, ARefusedPictureAsksForAFullFrame) {
  auto s = scripted(Role::Host);
  ASSERT_TRUE(s.link);
  // One byte above the Video channel's limit: the peer would refuse it, so it never leaves, and
  // the pictures after it must not build on it.
  tavrik_proto::video::FrameMeta meta;
  meta.self_contained = true;
  auto picture = std::vector<std::uint8_t>((64 << 20) + 1 - tavrik_proto::video::FrameMeta::kSize, 0x21);
  ASSERT_TRUE(s.link->send(session::frame_video(meta, std::move(picture))));
  ASSERT_TRUE(eventually(*s.link, [&] { return s.link->stats().dropped.load() == 1; }));
  EXPECT_TRUE(s.link->full_frame_needed().load());
}

// Hands the connection 8 KiB every quarter second, as a peer that keeps its window small and reads
// slowly lets a sender do: every write makes progress, so no stall limit ever ends it.
class TricklingWriter final : public tavrik_net::testing::ForwardingWriter {
 public:
  using ForwardingWriter::ForwardingWriter;
  std::expected<void, NetError> send(std::span<const std::uint8_t> bytes) override {
    for (std::size_t at = 0; at < bytes.size(); at += 8192) {
      if (at > 0) std::this_thread::sleep_for(250ms);  // the peer's pace, not a wait for anything
      if (auto sent = inner().send(bytes.subspan(at, std::min<std::size_t>(8192, bytes.size() - at))); !sent) {
        return sent;
      }
    }
    return {};
  }
};

// Holds every write above 256 bytes (frames with a payload; pings and pongs pass) until the test
// lets it through, one at a time or all at once, so that a test knows what the writer has taken.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  std::uint64_t entered = 0;  // held writes that began
  std::uint64_t let = 0;      // held writes allowed to finish
  std::atomic<bool> room{true};  // whether the writer says a send goes out at once

  void close() {
    std::lock_guard lock(mutex);
    open = false;
  }
  void open_all() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Lets the write under way finish and waits until the writer begins the next held one.
  bool let_one_through() {
    std::unique_lock lock(mutex);
    const auto before = entered;
    ++let;
    changed.notify_all();
    return changed.wait_for(lock, 20s, [&] { return entered > before; });
  }
  bool wait_entered(std::uint64_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return entered >= n; });
  }
};

class GatedWriter final : public tavrik_net::testing::ForwardingWriter {
 public:
  GatedWriter(std::unique_ptr<tavrik_net::transport::TransportWriter> inner, Gate* gate)
      : ForwardingWriter(std::move(inner)), gate_(gate) {}
  std::expected<void, NetError> send(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() > 256) {
      std::unique_lock lock(gate_->mutex);
      if (!gate_->open) {
        const auto turn = gate_->entered++;
        gate_->changed.notify_all();
        gate_->changed.wait(lock, [&] { return gate_->open || gate_->let > turn; });
      }
    }
    return inner().send(bytes);
  }
  bool sends_at_once() const override { return gate_->room.load() && inner().sends_at_once(); }

 private:
  Gate* gate_;
};

TEST(LinkRun, FileAndTunnelFramesWaitForRoomInsteadOfBeingDropped) {
  // More frames than the channel's scheduler queue holds (64 files frames, 256 per tunnel), queued
  // while the writer is stuck on the connection: none may be lost, none reordered.
  struct Case {
    Channel channel;
    std::uint32_t frames;
  };
  for (const Case& c : {Case{Channel::Files, 200}, Case{Channel::Tunnel(3), 400}}) {
    SCOPED_TRACE(c.channel.text());
    Gate gate;
    auto [a, b] = testing_::transport_pair();
    using Gated = tavrik_net::testing::WrappedWriterTransport<GatedWriter, Gate*>;
    auto s = scripted(Role::Host, {}, {std::make_unique<Gated>(std::move(a), "tcp", &gate), std::move(b)});
    ASSERT_TRUE(s.link);
    auto frame = [&](std::uint32_t i) {
      std::vector<std::uint8_t> body(1024, static_cast<std::uint8_t>(i));
      tavrik_base::store_be32(body.data(), i);
      return Outgoing(c.channel, 1, 0, std::move(body));
    };

    gate.close();
    ASSERT_TRUE(s.link->send(frame(0)));
    ASSERT_TRUE(gate.wait_entered(1));
    // Fill the link's queue while the writer is stuck, let one write through, and again: each
    // round the writer takes a full queue at once.
    std::uint32_t queued = 1;
    while (queued < c.frames) {
      for (; queued < c.frames; ++queued) {
        auto offered = s.link->try_send(frame(queued));
        ASSERT_TRUE(offered);
        if (*offered == Offer::Full) break;
      }
      if (queued == c.frames) break;
      ASSERT_TRUE(gate.let_one_through());
    }
    gate.open_all();

    std::uint32_t next = 0;
    while (next < c.frames) {
      auto got = s.peer->next_frame(20s);
      ASSERT_TRUE(got) << "frames arrived: " << next;
      if (got->header.channel != c.channel) continue;
      ASSERT_EQ(got->payload.size(), 1024u);
      ASSERT_EQ(tavrik_base::load_be32(got->payload.data()), next);
      ++next;
    }
    EXPECT_EQ(s.link->stats().dropped.load(), 0u);
  }
}

TEST(LinkRun, TheGoodbyeFollowsTheFileFramesThatEndATransferAndDropsWhatNobodyWouldRead) {
  // The end of a file (its Done) and confirmations queued before the goodbye are read before it,
  // although control frames otherwise overtake file frames: a file the peer confirmed whole is one
  // it keeps only if its Done arrives. Chunks and pictures still queued would be read by nobody,
  // and a Done behind a chunk that is dropped would end a file that lacks it.
  using tavrik_proto::files::FileMessage;
  const std::uint8_t chunk = FileMessage(FileMessage::Chunk{}).kind();
  const std::uint8_t ready = FileMessage(FileMessage::Ready{}).kind();
  const std::uint8_t done = FileMessage(FileMessage::Done{}).kind();
  Gate gate;
  auto [a, b] = testing_::transport_pair();
  using Gated = tavrik_net::testing::WrappedWriterTransport<GatedWriter, Gate*>;
  auto s = scripted(Role::Client, {}, {std::make_unique<Gated>(std::move(a), "tcp", &gate), std::move(b)});
  ASSERT_TRUE(s.link);
  // Each frame's bytes are its place in the queue.
  std::uint8_t place = 0;
  auto file_frame = [&](std::uint8_t kind) { return Outgoing(Channel::Files, kind, 0, std::vector<std::uint8_t>(1024, place++)); };

  gate.close();
  ASSERT_TRUE(s.link->send(file_frame(chunk)));  // 0: the last chunk of one file
  ASSERT_TRUE(gate.wait_entered(1));             // the writer is stuck writing it
  for (const std::uint8_t kind : {ready, done, chunk, done}) ASSERT_TRUE(s.link->send(file_frame(kind)));
  ASSERT_TRUE(s.link->send(Outgoing(Channel::Video, 0, 0, std::vector<std::uint8_t>(1024, 1))));
  s.link->shutdown(ByeReason::Closed, "done");
  gate.open_all();

  std::vector<std::string> read;
  while (auto frame = s.peer->next_frame(20s)) {
    if (frame->header.channel == Channel::Control) {
      auto message = tavrik_proto::control::decode_control(frame->header.kind, frame->payload);
      if (message && message->is<Control::Bye>()) {
        read.push_back("bye");
        break;
      }
      continue;  // the first ping
    }
    read.push_back(fmt::format("{} {} #{}", frame->header.channel.text(), frame->header.kind, frame->payload.at(0)));
  }
  const std::string files = Channel(Channel::Files).text();
  EXPECT_EQ(read, (std::vector<std::string>{fmt::format("{} {} #0", files, chunk), fmt::format("{} {} #1", files, ready),
                                            fmt::format("{} {} #2", files, done), "bye"}));
}

TEST(LinkRun, AFrameSentIfFreeGoesOutAtOnceOrIsLeftUntouched) {
  // The link's reader sends this way, and must never wait on the connection: the frame is written
  // only when nobody else writes, nothing waits and the connection has room, and otherwise left as
  // it was, with nothing queued.
  Gate gate;
  auto [a, b] = testing_::transport_pair();
  using Gated = tavrik_net::testing::WrappedWriterTransport<GatedWriter, Gate*>;
  LinkOptions o = options(Role::Host, device(1));
  o.keepalive = 60s;  // the writer thread stays idle
  auto s = scripted(Role::Host, o, {std::make_unique<Gated>(std::move(a), "tcp", &gate), std::move(b)});
  ASSERT_TRUE(s.link);
  ASSERT_TRUE(s.peer->next_control<Control::Ping>());
  auto small = [](std::uint8_t n) { return Outgoing(Channel::Tunnel(1), 4, 0, std::vector<std::uint8_t>{n}); };
  auto next_tunnel_byte = [&]() -> int {
    for (;;) {
      auto got = s.peer->next_frame(20s);
      if (!got) return -1;
      if (got->header.channel == Channel::Tunnel(1)) return got->payload.empty() ? -2 : got->payload[0];
    }
  };

  // Free once the writer thread has let go of the keepalive the peer just read, which on a loaded
  // machine it may not have yet.
  Outgoing free = small(1);
  EXPECT_TRUE(eventually(*s.link, [&] { return s.link->send_if_free(std::span(&free, 1)); }));
  EXPECT_EQ(next_tunnel_byte(), 1);

  // The connection has no room; then the writer thread is stuck on it with a large frame.
  gate.room = false;
  Outgoing no_room = small(2);
  EXPECT_FALSE(s.link->send_if_free(std::span(&no_room, 1)));
  gate.room = true;
  gate.close();
  ASSERT_TRUE(s.link->send(Outgoing(Channel::Tunnel(1), 3, 0, std::vector<std::uint8_t>(1000, 3))));
  ASSERT_TRUE(gate.wait_entered(1));
  Outgoing busy = small(4);
  EXPECT_FALSE(s.link->send_if_free(std::span(&busy, 1)));
  EXPECT_EQ(busy.body, std::vector<std::uint8_t>{4});
  gate.open_all();
  ASSERT_TRUE(s.link->send(small(5)));
  EXPECT_EQ(next_tunnel_byte(), 3);
  EXPECT_EQ(next_tunnel_byte(), 5) << "a frame that was not sent was not queued either";

  s.link->shutdown(ByeReason::Closed, "done");
  Outgoing late = small(6);
  EXPECT_FALSE(s.link->send_if_free(std::span(&late, 1)));
}

TEST(LinkRun, APeerThatReadsSlowlyHoldsTheEndNoLongerThanTheIdleLimit) {
  LinkOptions o = options(Role::Host, device(1));
  o.idle_timeout = 1s;
  auto [a, b] = testing_::transport_pair();
  using Trickling = tavrik_net::testing::WrappedWriterTransport<TricklingWriter>;
  auto s = scripted(Role::Host, o, {std::make_unique<Trickling>(std::move(a), "tcp"), std::move(b)});
  ASSERT_TRUE(s.link);
  // The peer takes what comes and pings, so the link never finds it silent.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> taken{0};
  std::thread peer([&] {
    std::vector<std::uint8_t> block(65536);
    for (std::uint64_t i = 0; !stop; ++i) {
      auto got = s.peer->reader().recv(block, 250ms);
      if (got ? *got == 0 : !got.error().is<NetError::TimedOut>()) return;
      if (got) taken += *got;
      std::vector<std::uint8_t> ping;
      ScriptedPeer::append(ping, Control::Ping{i, 0});
      if (!s.peer->writer().send(ping)) return;
    }
  });
  // 16 MiB at that pace would take more than eight minutes.
  tavrik_proto::video::FrameMeta meta;
  ASSERT_TRUE(s.link->send(session::frame_video(meta, std::vector<std::uint8_t>(16 << 20, 0x44))));
  ASSERT_TRUE(eventually(*s.link, [&] { return taken.load() > 20'000; }, 20s));  // the picture is under way

  auto start = std::chrono::steady_clock::now();
  auto dropping = std::async(std::launch::async, [&] { s.link.reset(); });
  const bool in_time = dropping.wait_for(20s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  if (!in_time) s.peer->reader().shutdown_both();  // so that a failing test still ends
  dropping.wait();
  peer.join();
  ASSERT_TRUE(in_time) << "the drop was still waiting after 20 s";
  // The idle limit and the reader's quarter-second poll, with room for a loaded machine.
  EXPECT_LT(took, 10s);
}

TEST(LinkRun, APeerThatNeverReadsCannotHangTheEnd) {
  // Silent as well: the idle limit cuts the connection and the blocked write returns.
  tavrik_proto::video::FrameMeta meta;
  auto frame = session::frame_video(meta, std::vector<std::uint8_t>((64 << 20) - 14, 1));
  LinkOptions o = options(Role::Host, device(1));
  o.idle_timeout = 450ms;
  auto s = scripted(Role::Host, o);
  ASSERT_TRUE(s.link);
  (void)s.link->send(std::move(frame));  // refused only if the idle limit already ended the link
  auto start = std::chrono::steady_clock::now();
  s.link.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(LinkRun, APeerThatTalksButNeverReadsEndsTheWriterAfterTheStallLimit) {
  LinkOptions o = options(Role::Host, device(1));
  o.idle_timeout = 1500ms;  // also the longest a write may go without progress
  auto s = scripted(Role::Host, o);
  ASSERT_TRUE(s.link);
  // The peer keeps the reader content with pings but takes nothing from the connection.
  tavrik_net::testing::Chatter chatter(s.peer->writer());
  tavrik_proto::video::FrameMeta meta;
  ASSERT_TRUE(s.link->send(session::frame_video(meta, std::vector<std::uint8_t>(32 << 20, 1))));
  // While the writer is stuck the queue fills; an offer then comes back refused at once.
  std::optional<Offer> last;
  auto give_up = std::chrono::steady_clock::now() + 5s;
  while (last != Offer::Full && std::chrono::steady_clock::now() < give_up) {
    auto offered = s.link->try_send(Outgoing(Channel::Input, 6, 0, {}));
    if (!offered) break;
    last = *offered;
  }
  EXPECT_EQ(last, Offer::Full);

  auto start = std::chrono::steady_clock::now();
  auto reason = ended(*s.link, 10s);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, std::optional<std::string>("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  s.link.reset();
}

}  // namespace

// Threads that send their own tunnel's frames in turn written at once and queued, while pictures
// keep the writer thread busy: every tunnel's frames arrive, each in the order it was sent.
TEST(LinkRun, FramesWrittenAtOnceNeverOvertakeQueuedOnes) {
  auto pair = open_pair();
  ASSERT_TRUE(pair.viewer && pair.host);
  constexpr std::uint16_t kTunnels = 4;
  constexpr std::uint32_t kFrames = 600;
  std::atomic<bool> pictures_done{false};
  std::thread pictures([&] {
    auto picture = pattern(1 << 20);
    for (int i = 0; i < 40 && !pictures_done.load(); ++i) {
      tavrik_proto::video::FrameMeta meta;
      (void)pair.viewer->send(tavrik_proto::session::frame_video(meta, picture));
    }
  });
  std::vector<std::thread> senders;
  for (std::uint16_t id = 0; id < kTunnels; ++id) {
    senders.emplace_back([&, id] {
      auto frame = [id](std::uint32_t i) {
        // Sizes vary so that some sends carry several frames and some frames span records.
        std::vector<std::uint8_t> body(4 + (i * 7919) % 3000);
        tavrik_base::store_be32(body.data(), i);
        return Outgoing(Channel::Tunnel(id), 3, 0, std::move(body));
      };
      for (std::uint32_t i = 0; i < kFrames;) {
        if (i % 3 == 0 || i + 1 == kFrames) {
          ASSERT_TRUE(pair.viewer->send(frame(i++)));
        } else {
          Outgoing both[] = {frame(i), frame(i + 1)};
          ASSERT_TRUE(pair.viewer->send_now(both));
          i += 2;
        }
      }
    });
  }
  std::vector<std::uint32_t> next(kTunnels, 0);
  std::uint32_t arrived = 0;
  while (arrived < kTunnels * kFrames) {
    auto event = pair.host->next_event(20s);
    if (!event || !event->is<LinkEvent::Received>()) {
      ADD_FAILURE() << "frames arrived: " << arrived;
      break;
    }
    const auto* tunnel = event->as<LinkEvent::Received>()->message.as<Incoming::Tunnel>();
    if (!tunnel) continue;
    const auto number = tavrik_base::load_be32(tunnel->payload.data());
    if (tunnel->id >= kTunnels || number != next[tunnel->id]) {
      ADD_FAILURE() << "tunnel " << tunnel->id << " gave frame " << number << " where " << next[tunnel->id]
                    << " was due";
      break;
    }
    ++next[tunnel->id];
    ++arrived;
  }
  pictures_done = true;
  for (auto& t : senders) t.join();
  pictures.join();
}

// Takes the data frames of tunnel 1 on the reader thread and leaves everything else. Lent
// payloads it takes from the front of a run only while they are below 35, so a larger one must
// still reach take().
class TakesTunnelOne final : public tavrik_net::link::TunnelTap {
 public:
  bool take(Incoming::Tunnel& frame) override {
    if (frame.id != 1 || frame.kind != 3) return false;
    std::lock_guard lock(mutex);
    record(frame.payload.at(0), false);
    return true;
  }
  std::size_t take_lent(std::uint16_t id, std::uint8_t kind,
                        std::span<const std::span<const std::uint8_t>> payloads) override {
    if (id != 1 || kind != 3) return 0;
    std::lock_guard lock(mutex);
    longest_run = std::max(longest_run, payloads.size());
    std::size_t taken_now = 0;
    while (taken_now < payloads.size() && !payloads[taken_now].empty() && payloads[taken_now][0] < 35) {
      record(payloads[taken_now++][0], true);
    }
    return taken_now;
  }
  // With the mutex held.
  void record(std::uint8_t byte, bool lent) {
    taken.push_back(byte);
    if (lent) taken_lent.push_back(byte);
    on_reader = on_reader && std::string(tavrik_base::current_thread_name()) == "tavrik-link-reader";
  }
  std::mutex mutex;
  std::vector<std::uint8_t> taken;
  std::vector<std::uint8_t> taken_lent;
  std::size_t longest_run = 0;
  bool on_reader = true;
};

TEST(LinkRun, ATapTakesTunnelFramesBeforeTheyBecomeEvents) {
  auto pair = open_pair();
  ASSERT_TRUE(pair.viewer && pair.host);
  auto tap = std::make_shared<TakesTunnelOne>();
  pair.host->tap_tunnels(tap);
  auto send = [&](std::uint16_t id, std::uint8_t kind, std::uint8_t byte) {
    ASSERT_TRUE(pair.viewer->send(Outgoing(Channel::Tunnel(id), kind, 0, std::vector<std::uint8_t>{byte})));
  };
  send(1, 3, 10);
  send(2, 3, 20);  // another tunnel
  send(1, 4, 30);  // another kind
  send(1, 3, 40);
  send(1, 4, 99);  // behind the others of its channel, so they have all been read when it comes
  std::vector<std::pair<std::uint16_t, std::uint8_t>> events;
  while (events.size() < 3) {
    auto event = pair.host->next_event(20s);
    ASSERT_TRUE(event && event->is<LinkEvent::Received>());
    if (const auto* t = event->as<LinkEvent::Received>()->message.as<Incoming::Tunnel>()) {
      events.emplace_back(t->id, t->payload.at(0));
    }
  }
  // Channels take turns, so only each tunnel's own order is fixed.
  std::erase(events, std::pair<std::uint16_t, std::uint8_t>{2, 20});
  EXPECT_EQ(events, (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{1, 30}, {1, 99}}));
  {
    std::lock_guard lock(tap->mutex);
    EXPECT_EQ(tap->taken, (std::vector<std::uint8_t>{10, 40}));
    // Each small frame arrives whole, so its payload is lent where it lies; one the tap does not
    // take that way goes on to take().
    EXPECT_EQ(tap->taken_lent, (std::vector<std::uint8_t>{10}));
    EXPECT_TRUE(tap->on_reader);
  }

  // Frames of one tunnel written together are lent together, as one run: the tap takes its front,
  // the one it leaves reaches take(), and the ones after it are lent again; all in order.
  std::vector<Outgoing> run;
  for (std::uint8_t byte : {11, 12, 13, 36, 14}) run.emplace_back(Channel::Tunnel(1), 3, 0, std::vector<std::uint8_t>{byte});
  ASSERT_TRUE(pair.viewer->send_now(run));
  send(1, 4, 98);  // behind them on its channel
  for (;;) {
    auto event = pair.host->next_event(20s);
    ASSERT_TRUE(event && event->is<LinkEvent::Received>());
    const auto* t = event->as<LinkEvent::Received>()->message.as<Incoming::Tunnel>();
    if (t && t->payload.at(0) == 98) break;
  }
  {
    std::lock_guard lock(tap->mutex);
    EXPECT_EQ(tap->taken, (std::vector<std::uint8_t>{10, 40, 11, 12, 13, 36, 14}));
    EXPECT_EQ(tap->taken_lent, (std::vector<std::uint8_t>{10, 11, 12, 13, 14}));
    EXPECT_EQ(tap->longest_run, 5u) << "one write's frames arrive in one read";
    EXPECT_TRUE(tap->on_reader);
  }

  // Removed, or gone, it takes nothing more.
  pair.host->untap_tunnels(tap.get());
  send(1, 3, 50);
  auto event = pair.host->next_event(20s);
  ASSERT_TRUE(event && event->is<LinkEvent::Received>());
  const auto* t = event->as<LinkEvent::Received>()->message.as<Incoming::Tunnel>();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->payload.at(0), 50);
}

// Fails every send once armed, as a connection reset would.
class BreakingWriter final : public tavrik_net::testing::ForwardingWriter {
 public:
  BreakingWriter(std::unique_ptr<tavrik_net::transport::TransportWriter> inner, std::atomic<bool>* broken)
      : ForwardingWriter(std::move(inner)), broken_(broken) {}
  std::expected<void, NetError> send(std::span<const std::uint8_t> bytes) override {
    if (broken_->load()) return std::unexpected(NetError::link_closed("the connection was reset"));
    return inner().send(bytes);
  }

 private:
  std::atomic<bool>* broken_;
};

TEST(LinkRun, AWriteAtOnceThatFailsEndsTheLinkWithItsReasonOnce) {
  std::atomic<bool> broken{false};
  auto [a, b] = testing_::transport_pair();
  using Breaking = tavrik_net::testing::WrappedWriterTransport<BreakingWriter, std::atomic<bool>*>;
  LinkOptions o = options(Role::Host, device(1));
  o.keepalive = 60s;  // the writer thread stays idle, so frames go out at once
  auto s = scripted(Role::Host, o, {std::make_unique<Breaking>(std::move(a), "tcp", &broken), std::move(b)});
  ASSERT_TRUE(s.link);
  ASSERT_TRUE(s.peer->next_control<Control::Ping>());
  Outgoing first(Channel::Tunnel(1), 3, 0, std::vector<std::uint8_t>(10));
  ASSERT_TRUE(s.link->send_now(std::span(&first, 1)));
  broken = true;
  // Written at once, the failure is this call's; queued behind something, the writer's. Either
  // way the link ends with the connection's reason, told once. The writer's end, and the reader's
  // reasonless one after it, may come while the loop still sends: the loop keeps the first.
  std::expected<void, NetError> sent;
  std::optional<std::optional<std::string>> reason;
  for (int i = 0; i < 1000; ++i) {
    Outgoing frame(Channel::Tunnel(1), 3, 0, std::vector<std::uint8_t>(10));
    sent = s.link->send_now(std::span(&frame, 1));
    if (!sent) break;
    if (auto event = s.link->next_event(1ms); event && event->is<LinkEvent::Ended>() && !reason) {
      reason = event->as<LinkEvent::Ended>()->reason;
    }
  }
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), NetError::link_closed("the link is closed").text());
  EXPECT_FALSE(s.link->alive());
  if (!reason) reason = ended(*s.link);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, std::optional<std::string>(NetError::link_closed("the connection was reset").text()));
  while (auto event = s.link->next_event(300ms)) {
    if (const auto* end = event->as<LinkEvent::Ended>()) {
      EXPECT_FALSE(end->reason) << *end->reason;
    }
  }
  EXPECT_FALSE(s.link->send(Outgoing(Channel::Tunnel(1), 3, 0, {})));
}
