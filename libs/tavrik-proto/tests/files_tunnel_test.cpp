/*
 * Tests the Files and Tunnel channels and the framing guards shared with the scheduler. Files
 * messages are framed with frame_file, checked for channel and kind, and must come back equal
 * through the wire; frame_chunk must give the same bytes without copying the chunk. Tunnel frames
 * come out of session decoding as raw Incoming::Tunnel values and are then read with
 * decode_tunnel. Further cases check what encoders cut, which errors decoders give, and that Audio
 * and Tunnel frames pass through decode unchanged.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "tavrik-proto/files.hpp"
#include "tavrik-proto/scheduler.hpp"
#include "tavrik-proto/session.hpp"
#include "tavrik-proto/tunnel.hpp"

namespace {

using namespace proto_test;
using tavrik_proto::files::DirEntry;
using tavrik_proto::files::FileMessage;
using tavrik_proto::files::frame_chunk;
using tavrik_proto::files::frame_file;
using tavrik_proto::session::Incoming;
using tavrik_proto::tunnel::decode_tunnel;
using tavrik_proto::tunnel::frame_tunnel;
using tavrik_proto::tunnel::TunnelMessage;
using tavrik_proto::wire::Channel;

// Builds n entries named f0, f1 and so on, with the flag set for even i, i*1000 and 1'700'000'000
// + i, so no two entries are equal.
std::vector<DirEntry> entries(std::size_t n) {
  std::vector<DirEntry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"f" + std::to_string(i), i % 2 == 0, i * 1000, 1'700'000'000 + i});
  return out;
}

// Each kind appears with edge values: a 4096-byte path, a listing with only an error text, a
// 512-byte name, an all-ones size, a 65,536-byte chunk and an empty chunk.
TEST(Files, EveryKindRoundTrips) {
  std::array<std::uint8_t, 32> digest;
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(i);
  const FileMessage messages[] = {
      FileMessage::ListRequest{1, "/home/me"},
      FileMessage::Listing{2, std::string(4096, 'p'), true, "", entries(3)},
      FileMessage::Listing{3, "", false, "that folder could not be read", {}},
      FileMessage::Get{4, "C:\\report.pdf"},
      FileMessage::Offer{5, std::string(512, 'n'), "", 0xFFFFFFFFFFFFFFFF, 0},
      FileMessage::Accept{0xFFFFFFFFFFFFFFFF},
      FileMessage::Chunk{7, 1 << 20, std::vector<std::uint8_t>(65'536, 0xCD)},
      FileMessage::Chunk{7, 0, {}},
      FileMessage::Ready{8, 123'456},
      FileMessage::Done{9, digest},
      FileMessage::Cancel{10, "stopped"},
  };
  for (const FileMessage& m : messages) {
    auto f = *frame_file(m);
    EXPECT_EQ(f.channel, Channel::Files);
    EXPECT_EQ(f.kind, m.kind());
    auto r = through_wire(f);
    ASSERT_TRUE(r.has_value()) << int(m.kind()) << ": " << r.error().text();
    EXPECT_EQ(r->as<Incoming::Files>()->message, m) << int(m.kind());
  }
}

// 5000 entries arrive as the first 4096, in order, since the last one equals entries(4096).back().
TEST(Files, EncodingCutsWhatTheReceiverWouldRefuse) {
  auto r = through_wire(*frame_file(FileMessage::Listing{1, "/", false, "", entries(5000)}));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const auto* listing = r->as<Incoming::Files>()->message.as<FileMessage::Listing>();
  ASSERT_EQ(listing->entries.size(), 4096u);
  EXPECT_EQ(listing->entries.back(), entries(4096).back());

  // A 600-byte name goes as its first 512 bytes, fewer when byte 512 falls inside a character.
  r = through_wire(*frame_file(FileMessage::Offer{1, std::string(600, 'n'), "", 1, 1}));
  EXPECT_EQ(r->as<Incoming::Files>()->message.as<FileMessage::Offer>()->name, std::string(512, 'n'));
  // The character after the 511 bytes would run past byte 512, so it is dropped whole.
  r = through_wire(*frame_file(FileMessage::Offer{1, std::string(511, 'n') + "\xE2\x82\xAC", "", 1, 1}));
  EXPECT_EQ(r->as<Incoming::Files>()->message.as<FileMessage::Offer>()->name, std::string(511, 'n'));

  // An empty listing: id, path, truncated, error, count 0.
  EXPECT_EQ(frame_file(FileMessage::Listing{6, "/x", false, "", {}})->payload(),
            be64(6) + text("/x") + bytes({0}) + text("") + be32(0));
}

// frame_chunk keeps the caller's vector as the body, as the unchanged data pointer shows, and puts
// the two 8-byte fields in a 16-byte head; the bytes must match frame_file's.
TEST(Files, ChunkFramedWithoutCopyingIsTheSameOnTheWire) {
  std::vector<std::uint8_t> data(65'536);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const auto expected = wire_bytes(*frame_file(FileMessage::Chunk{0x1122, 0x3344, data}));
  const std::uint8_t* before = data.data();
  auto zero_copy = *frame_chunk(0x1122, 0x3344, std::move(data));
  EXPECT_EQ(zero_copy.body.data(), before);
  EXPECT_EQ(zero_copy.head.size(), 16u);
  EXPECT_EQ(wire_bytes(zero_copy), expected);
}

// Each raw payload names the error decoding gives. A count of 4096 passes the limit but no entries
// follow, so the first entry name runs out at the end of an 18-byte frame: 8 id, 3 path, 1 flag, 2
// error and 4 count.
TEST(Files, RefusedFields) {
  const auto id = be64(1);
  struct Case {
    std::uint8_t kind;
    std::vector<std::uint8_t> payload;
    const char* error;
  };
  const Case cases[] = {
      {1, id + text("/") + bytes({0}) + text("") + be32(4097), "malformed `entry count`: 4097 entries exceeds the 4096 limit"},
      {1, id + text("/") + bytes({2}) + text("") + be32(0), "malformed `truncated`: 2 is not a boolean"},
      {1, id + text("/") + bytes({0}) + text("") + be32(4096),
       "malformed `entry name`: a complete Files frame of 18 bytes ran out reading `entry name`: needed 2, had 0"},
      {3, id + be16(513) + std::vector<std::uint8_t>(513, 'n'), "malformed `name`: 513 bytes exceeds the 512-byte limit"},
      {5, id + be64(0) + std::vector<std::uint8_t>(65'537), "malformed `chunk`: 65537 bytes exceeds the 65536-byte chunk limit"},
      {7, id + std::vector<std::uint8_t>(31),
       "malformed `digest`: a complete Files frame of 39 bytes ran out reading `digest`: needed 32, had 31"},
      {4, be32(1), "malformed `id`: a complete Files frame of 4 bytes ran out reading `id`: needed 8, had 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_payload(Channel::Files, c.kind, c.payload)), c.error);

  // A chunk of exactly 65,536 bytes is accepted, a chunk with nothing after its two fields decodes
  // as empty, and kind 9 on Files gives Unknown rather than an error.
  EXPECT_TRUE(decode_payload(Channel::Files, 5, id + be64(0) + std::vector<std::uint8_t>(65'536)).has_value());
  auto exact = decode_payload(Channel::Files, 5, id + be64(9));
  ASSERT_TRUE(exact.has_value());
  EXPECT_TRUE(exact->as<Incoming::Files>()->message.as<FileMessage::Chunk>()->data.empty());
  EXPECT_TRUE(decode_payload(Channel::Files, 9, {})->is<Incoming::Unknown>());
}

TEST(Tunnel, FramesAndPayloads) {
  auto data = *frame_tunnel(3, TunnelMessage::Data{bytes({1, 2, 3, 4, 5})});
  // The first 8 bytes are the header, with kind 3, flags 0 and length 5; the payload is the data
  // as given.
  EXPECT_EQ(wire_bytes(data), bytes({0x00, 0x09, 0x03, 0x00, 0x00, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}));

  const TunnelMessage messages[] = {
      TunnelMessage::Open{"intranet.example", 443},
      TunnelMessage::Opened{},
      TunnelMessage::Failed{std::string(512, 'f')},
      TunnelMessage::Data{std::vector<std::uint8_t>(32'768, 1)},
      TunnelMessage::Ack{0xFFFFFFFFFFFFFFFF},
      TunnelMessage::Close{""},
  };
  for (const TunnelMessage& m : messages) {
    // 65529 is the highest id used; IdsTheWireCannotCarryAreNeverSent shows 65530 cannot be
    // carried.
    auto r = through_wire(*frame_tunnel(65529, m));
    ASSERT_TRUE(r.has_value());
    // Tunnel frames arrive undecoded; the forwarding code reads them.
    auto* t = r->as<Incoming::Tunnel>();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->id, 65529);
    EXPECT_EQ(t->kind, m.kind());
    auto read = decode_tunnel(t->id, t->kind, std::move(t->payload));
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, m);
  }

  // A 300-byte host is sent as its first 256 bytes.
  auto open = *frame_tunnel(1, TunnelMessage::Open{std::string(300, 'h'), 22});
  // 300 bytes become 256, the host limit.
  EXPECT_EQ(decode_tunnel(1, 0, open.payload())->as<TunnelMessage::Open>()->host, std::string(256, 'h'));
}

// Framing never emits what the receiver refuses: chunk data above 65,536 bytes would end the
// session at the peer, tunnel data above 32,768 bytes would be lost there without a word.
TEST(Framing, RefusesDataTheReceiverWouldRefuse) {
  const std::string chunk_error = "malformed `chunk`: 65537 bytes exceeds the 65536-byte chunk limit";
  const std::string tunnel_error = "malformed `tunnel data`: 32769 bytes exceeds the 32768-byte limit";
  struct Case {
    const char* what;
    tavrik_proto::wire::Result<tavrik_proto::scheduler::Outgoing> framed;
    std::string error;
  };
  // Every framing call runs while the array is built, and all three must fail with the same text
  // the receiver's decoder would give.
  Case cases[] = {
      {"file chunk", frame_file(FileMessage::Chunk{1, 0, std::vector<std::uint8_t>(65'537)}), chunk_error},
      {"chunk without copying", frame_chunk(1, 0, std::vector<std::uint8_t>(65'537)), chunk_error},
      {"tunnel data", frame_tunnel(1, TunnelMessage::Data{std::vector<std::uint8_t>(32'769)}), tunnel_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.framed.has_value());
    EXPECT_EQ(c.framed.error().text(), c.error);
  }
  // encode_file refuses an oversized chunk too, not only the frame helpers.
  EXPECT_EQ(tavrik_proto::files::encode_file(FileMessage::Chunk{1, 0, std::vector<std::uint8_t>(65'537)})
                .error()
                .text(),
            chunk_error);
  // The largest the receiver takes still goes (the round trips above carry exactly these sizes).
  EXPECT_TRUE(frame_chunk(1, 0, std::vector<std::uint8_t>(65'536)).has_value());
}

// Decoded with id 2, so the unknown-kind error names Tunnel(2). These errors do not pass through
// session::decode, so truncation stays Truncated.
TEST(Tunnel, BadPayloadsAreRefused) {
  struct Case {
    std::uint8_t kind;
    std::vector<std::uint8_t> payload;
    const char* error;
  };
  const Case cases[] = {
      {3, std::vector<std::uint8_t>(32'769), "malformed `tunnel data`: 32769 bytes exceeds the 32768-byte limit"},
      {6, {}, "unknown message kind 6 on Tunnel(2)"},
      {0, be16(257) + std::vector<std::uint8_t>(257, 'h') + be16(1), "malformed `host`: 257 bytes exceeds the 256-byte limit"},
      {0, text("h"), "truncated reading `port`: needed 2 bytes, 0 available"},
      {4, be32(1), "truncated reading `upto`: needed 8 bytes, 4 available"},
      {5, be16(513) + std::vector<std::uint8_t>(513, 'd'), "malformed `detail`: 513 bytes exceeds the 512-byte limit"},
  };
  for (const auto& c : cases) {
    auto r = decode_tunnel(2, c.kind, c.payload);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Opened does not look at its payload.
  EXPECT_TRUE(decode_tunnel(2, 1, bytes({1, 2}))->is<TunnelMessage::Opened>());
}

// The scheduler rejects the frame, counts one lost frame and queues nothing.
TEST(Tunnel, IdsTheWireCannotCarryAreNeverSent) {
  // Tunnel(65530) would be written with code 0xFFFF and read back as Tunnel(65529).
  tavrik_proto::scheduler::Scheduler s;
  auto outcome = s.push_frame(*frame_tunnel(65530, TunnelMessage::Opened{}));
  EXPECT_EQ(outcome.kind, tavrik_proto::scheduler::PushOutcome::Kind::Rejected);
  EXPECT_EQ(outcome.lost(), 1u);
  EXPECT_FALSE(s.pop().has_value());
}

// FrameHeader fields are channel, kind, flags and length; Audio keeps its whole header and payload
// in Other, and Tunnel keeps id, kind, flags and payload, whatever kind is given.
TEST(Decode, AudioAndTunnelFramesPassThroughUnchanged) {
  tavrik_proto::wire::FrameHeader audio{Channel::Audio, 200, 0x7F, 3};
  auto r = tavrik_proto::session::decode(audio, bytes({1, 2, 3}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r->as<Incoming::Other>(), (Incoming::Other{audio, bytes({1, 2, 3})}));

  tavrik_proto::wire::FrameHeader tunnel{Channel::Tunnel(3), 99, 0x02, 2};
  r = tavrik_proto::session::decode(tunnel, bytes({8, 9}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r->as<Incoming::Tunnel>(), (Incoming::Tunnel{3, 99, 0x02, bytes({8, 9})}));
}

}  // namespace
