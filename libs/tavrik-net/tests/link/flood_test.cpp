// A peer that sends faster than the session takes its messages: the reader holds it back through
// the connection rather than queue without end, except while this side waits for the peer itself.

#include <atomic>
#include <chrono>
#include <expected>
#include <thread>

#include <gtest/gtest.h>

#include "peer.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-proto/files.hpp"
#include "tavrik-proto/session.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_net::link::Control;
using tavrik_net::link::Link;
using tavrik_net::link::LinkOptions;
using tavrik_net::link::Outgoing;
using tavrik_net::link::Role;
using tavrik_net::testing::ScriptedPeer;
using tavrik_proto::wire::Channel;

// A cleartext host link against a viewer played by hand that has done its half of the handshake.
struct Flooded {
  std::shared_ptr<Link> link;
  std::unique_ptr<ScriptedPeer> peer;
};
Flooded flooded_host(std::chrono::milliseconds idle_timeout, std::chrono::milliseconds farewell = 1500ms) {
  auto [a, b] = tavrik_net::testing::transport_pair();
  auto peer = std::make_unique<ScriptedPeer>(std::move(*b->split()));
  auto bytes = ScriptedPeer::preamble();
  ScriptedPeer::append(bytes, ScriptedPeer::hello(Role::Client, tavrik_net::testing::device(2)));
  peer->send_raw(bytes);
  LinkOptions o;
  o.name = "host";
  o.device_id = tavrik_net::testing::device(1);
  o.capabilities = 0xF9;
  o.role = Role::Host;
  o.handshake_timeout = 5s;
  o.idle_timeout = idle_timeout;
  o.farewell = farewell;
  o.session_id = 7;
  o.allow_cleartext = true;
  auto link = Link::open(std::move(a), o);
  EXPECT_TRUE(link) << link.error().text();
  return {link ? *link : nullptr, std::move(peer)};
}

// `count` chat frames of 64 bytes each, back to back.
std::vector<std::uint8_t> chat_frames(std::size_t count) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < count; ++i) ScriptedPeer::append(bytes, Control::Chat{std::string(53, 'x')});
  return bytes;
}

// Waits, without taking any event, until the reader has taken `frames` from the connection.
bool reader_took(Link& link, std::uint64_t frames, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (link.stats().frames_in.load() < frames) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);  // the reader offers nothing to wait on; its counter is polled
  }
  return true;
}

TEST(LinkFlood, APeerThatSendsFasterThanTheSessionTakesIsHeldBack) {
  auto f = flooded_host(10s);
  ASSERT_TRUE(f.link);
  // Far more than the connection's buffers hold: once the reader stops taking, a send stalls.
  ASSERT_TRUE(f.peer->writer().set_stall_limit(500ms));
  const auto chunk = chat_frames(50'000);
  std::expected<void, tavrik_net::NetError> sent;
  for (int i = 0; i < 20 && (sent = f.peer->writer().send(chunk)); ++i) {
  }
  ASSERT_FALSE(sent) << "the reader took everything the peer sent";
  // What waits for the session is bounded; the frame the reader holds is the one after it.
  const std::uint64_t held = f.link->stats().frames_in.load();
  EXPECT_LE(held, 1025u);

  // As the session takes its events, the reader goes on.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(f.link->next_event(10s));
  EXPECT_TRUE(reader_took(*f.link, held + 1000));
}

// One frame of each kind whose message a peer can make large, as its bytes on the wire.
struct LargeKind {
  const char* name;
  std::vector<std::uint8_t> frame;
};
std::vector<LargeKind> large_kinds() {
  std::vector<LargeKind> kinds;
  auto add = [&](const char* name, const Outgoing& frame) {
    std::vector<std::uint8_t> bytes;
    frame.write_to(bytes);
    kinds.push_back({name, std::move(bytes)});
  };
  // A listing nobody asked for: 4,096 names of 500 bytes, about 2 MB.
  tavrik_proto::files::FileMessage::Listing listing;
  listing.id = 9;
  listing.path = "/flood";
  for (int i = 0; i < 4096; ++i) listing.entries.push_back({std::string(500, 'n'), false, 1, 0});
  auto files = tavrik_proto::files::frame_file(listing);
  EXPECT_TRUE(files);
  if (files) add("a 2 MB folder listing", *files);
  // The largest pointer image, 256 by 256 pixels.
  tavrik_pal::capture::CursorShape shape{256, 256, {0, 0}, std::vector<std::uint8_t>(256 * 256 * 4, 7)};
  add("a 256 KiB pointer image", tavrik_proto::session::frame_cursor({{1, 1}, true, std::move(shape), 3}));
  // A chat line followed by bytes the decoder passes over, to the Control channel's limit: the
  // peer made this side read them all the same.
  auto chat = Control(Control::Chat{std::string(4000, 'x')}).encode();
  chat.resize(Channel(tavrik_proto::wire::ChannelKind::Control).limit(), 0);
  add("a 64 KiB control message", Outgoing(Channel::Control, Control(Control::Chat{}).kind(), 0, std::move(chat)));
  return kinds;
}

// Messages of every kind weigh the bytes they came in: a peer that sends large ones of a kind that
// is no picture is held back near the byte bound, not at the 1,024th message.
TEST(LinkFlood, LargeMessagesOfEveryKindAreHeldBackByTheirBytes) {
  constexpr std::size_t byte_bound = 8 << 20;  // what may wait for the session while nothing is sent
  for (const auto& kind : large_kinds()) {
    SCOPED_TRACE(kind.name);
    auto f = flooded_host(10s);
    ASSERT_TRUE(f.link);
    ASSERT_TRUE(f.peer->writer().set_stall_limit(500ms));
    // Some 8 MiB of them at a time, up to 64 MiB: far more than the bound and the connection's
    // buffers hold, and fewer than the 1,024 messages the count allows.
    const std::size_t per_send = std::max<std::size_t>(1, byte_bound / kind.frame.size());
    std::vector<std::uint8_t> chunk;
    for (std::size_t i = 0; i < per_send; ++i) chunk.insert(chunk.end(), kind.frame.begin(), kind.frame.end());
    std::expected<void, tavrik_net::NetError> sent;
    for (int i = 0; i < 8 && (sent = f.peer->writer().send(chunk)); ++i) {
    }
    if (sent) {
      ADD_FAILURE() << "the reader took everything the peer sent";
      continue;
    }
    // As many as the byte bound holds wait for the session, and the reader holds the next one.
    const std::uint64_t held = f.link->stats().frames_in.load();
    const std::size_t fit = byte_bound / kind.frame.size();
    EXPECT_GE(held, fit);
    EXPECT_LE(held, fit + 1);

    // As the session takes them, the reader goes on.
    for (std::uint64_t i = 0; i < held; ++i) ASSERT_TRUE(f.link->next_event(10s));
    EXPECT_TRUE(reader_took(*f.link, held + 1));
  }
}

// While a thread waits in `send` for a peer that does not read, the reader does not wait for the
// session in turn: that thread may be the session loop, and the peer's loop may be waiting for
// this side to read the same way.
TEST(LinkFlood, WhileASendWaitsForThePeerTheReaderGoesOnPastItsBound) {
  auto f = flooded_host(10s);
  ASSERT_TRUE(f.link);
  // A picture far larger than the connection holds keeps the writer busy; a thread then sends
  // until a send waits for room, as a session loop does that sends to a peer which stopped reading.
  tavrik_proto::video::FrameMeta meta;
  ASSERT_TRUE(f.link->send(tavrik_proto::session::frame_video(meta, std::vector<std::uint8_t>(32 << 20, 1))));
  std::thread waiting([link = f.link] {
    while (link->send(Outgoing(Channel::Control, 15, 0, {}))) {
    }
  });

  f.peer->send_raw(chat_frames(5000));
  EXPECT_TRUE(reader_took(*f.link, 5000));

  // The peer goes, which fails the write under way and ends the sends.
  f.peer.reset();
  f.link.reset();
  waiting.join();
}

// A peer that goes on talking but never reads holds neither a send that waits for room nor the
// link's end past the farewell, however long its idle limit: what was not written by then is
// dropped with the connection. The farewell counts from when the end was asked: an owner that
// waited between asking and shutting the link down (for what the peer still owed it) has only
// the rest of it left, so its waits and the link's end share one farewell.
TEST(LinkFlood, APeerThatNeverReadsHoldsTheEndOnlyForTheFarewell) {
  constexpr auto farewell = 2500ms;
  struct Row {
    const char* name;
    std::chrono::milliseconds asked_before;  // how long before the shutdown the end was asked
    std::chrono::milliseconds at_least;      // the link gives up no sooner: what is left has this
    std::chrono::milliseconds below;
  };
  const Row rows[] = {
      // Far from the 30 s the peer could hold it before.
      {"asked as the link is shut down", 0ms, farewell, 10s},
      // Counted from the shutdown instead, the whole farewell would be waited again.
      {"asked two seconds before", 2000ms, farewell - 2000ms, farewell},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto f = flooded_host(30s, farewell);
    ASSERT_TRUE(f.link);
    tavrik_net::testing::Chatter chatter(f.peer->writer());
    // A picture far larger than the connection holds keeps the writer stuck; a thread then sends
    // until its send waits for room.
    tavrik_proto::video::FrameMeta meta;
    ASSERT_TRUE(f.link->send(tavrik_proto::session::frame_video(meta, std::vector<std::uint8_t>(32 << 20, 1))));
    std::atomic<std::uint64_t> sent{0};
    std::expected<void, tavrik_net::NetError> last;
    std::thread sender([&] {
      while ((last = f.link->send(Outgoing(Channel::Control, 15, 0, {})))) ++sent;
    });
    // The sends stop once the queue is full: for a while no more go.
    for (auto still_since = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - still_since < 500ms;) {
      const auto before = sent.load();
      std::this_thread::sleep_for(50ms);
      if (sent.load() != before) still_since = std::chrono::steady_clock::now();
    }

    const auto start = std::chrono::steady_clock::now();
    f.link->shutdown(tavrik_net::link::ByeReason::Closed, "done", start - row.asked_before);
    sender.join();
    const auto released = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().text(), "link closed: the link is closed");
    f.link.reset();
    const auto dropped = std::chrono::steady_clock::now() - start;
    // The send gives up as the link ends; the drop waits for what is left of the farewell.
    EXPECT_LT(released, 5s);
    EXPECT_GE(dropped, row.at_least);
    EXPECT_LT(dropped, row.below) << std::chrono::duration_cast<std::chrono::milliseconds>(dropped).count() << " ms";
  }
}

}  // namespace
