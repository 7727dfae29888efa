/*
 * Exercises FrameReader, which buffers bytes pushed in pieces of any size and cuts them into
 * frames, each an 8-byte FrameHeader followed by its payload. It also exercises the Handshake,
 * which applies a narrower rule before the session is established. next_frame returns one of three
 * things: an error, an empty optional while more bytes are needed, or a frame. frame_bytes builds
 * test input by writing a header and appending the payload, and drain pulls frames until the
 * reader waits or fails. The tests cover block-size independence, partial headers and payloads,
 * per-channel size limits judged from the header alone, the preamble, and handing the reader on
 * after the handshake.
 */
#include "tavrik-proto/frame_reader.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "tavrik-proto/handshake.hpp"

namespace {

using namespace proto_test;
using tavrik_proto::session::FrameReader;
using tavrik_proto::session::ReceivedFrame;
using tavrik_proto::wire::Channel;
using tavrik_proto::wire::FrameHeader;
using tavrik_proto::wire::ProtoError;

// Builds one frame as it would arrive on the wire; the header's length is taken from the payload
// size, so the two always agree here.
std::vector<std::uint8_t> frame_bytes(Channel channel, std::uint8_t kind, std::vector<std::uint8_t> payload,
                                      std::uint8_t flags = 0) {
  std::vector<std::uint8_t> out;
  FrameHeader{channel, kind, flags, payload.size()}.write(out);
  return out + payload;
}

// Collects every frame already complete in the buffer. An error fails the test through EXPECT_TRUE
// and ends the loop. An empty inner optional, meaning the reader wants more bytes, also ends the
// loop. Bytes of a partial frame stay in the reader for the next push.
std::vector<ReceivedFrame> drain(FrameReader& reader) {
  std::vector<ReceivedFrame> frames;
  while (true) {
    auto next = reader.next_frame();
    EXPECT_TRUE(next.has_value());
    if (!next || !next->has_value()) return frames;
    frames.push_back(std::move(**next));
  }
}

TEST(FrameReader, CutsTheSameFramesWhateverTheBlockSize) {
  // The 70,000-byte Video payload is larger than every block size tried, so it must be assembled
  // across pushes. The empty Tunnel(3) frame checks that a header with length 0 yields a frame at
  // once.
  std::vector<std::uint8_t> stream = frame_bytes(Channel::Control, 2, std::vector<std::uint8_t>(16, 7)) +
                                     frame_bytes(Channel::Tunnel(3), 3, {}) +
                                     frame_bytes(Channel::Video, 0, std::vector<std::uint8_t>(70'000, 9), 2) +
                                     frame_bytes(Channel::Input, 6, {1, 2, 3});
  std::vector<ReceivedFrame> expected;
  {
    FrameReader whole;
    whole.push_bytes(stream);
    expected = drain(whole);
  }
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(expected[1].header, (FrameHeader{Channel::Tunnel(3), 3, 0, 0}));
  EXPECT_EQ(expected[2].header.flags, 2);
  EXPECT_EQ(expected[2].payload.size(), 70'000u);
  EXPECT_EQ(expected[3].payload, bytes({1, 2, 3}));

  // Blocks of 7, 8 and 9 end just before, on and just after the 8-byte header boundary, and 1
  // splits every field. In every case the frames drained after each push must match the
  // single-push result, in order.
  for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{65'536}}) {
    FrameReader reader;
    std::vector<ReceivedFrame> got;
    for (std::size_t at = 0; at < stream.size(); at += block) {
      std::size_t n = std::min(block, stream.size() - at);
      reader.push_bytes(std::span(stream).subspan(at, n));
      for (auto& f : drain(reader)) got.push_back(std::move(f));
    }
    ASSERT_EQ(got.size(), expected.size()) << block;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].header, expected[i].header) << block;
      EXPECT_EQ(got[i].payload, expected[i].payload) << block;
    }
    // After the last block every byte has been handed out in a frame, so nothing lingers in the
    // buffer.
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(FrameReader, WaitsForWholeHeadersAndPayloads) {
  auto stream = frame_bytes(Channel::Files, 4, be64(5));
  FrameReader reader;
  // Seven bytes are one short of a header, so the reader neither yields a frame nor holds a
  // header.
  reader.push_bytes(std::span(stream).first(7));
  EXPECT_EQ(reader.next_frame(), std::nullopt);
  EXPECT_FALSE(reader.has_pending_header());
  // Bytes 7 to 10 complete the header but give only 3 of the 8 payload bytes, so the header is
  // held while the rest of the payload is awaited.
  reader.push_bytes(std::span(stream).subspan(7, 4));
  EXPECT_EQ(reader.next_frame(), std::nullopt);
  EXPECT_TRUE(reader.has_pending_header());
  reader.push_bytes(std::span(stream).subspan(11));
  auto frame = reader.next_frame();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->payload, be64(5));
  // Returning the frame clears the held header, so the next header is read fresh.
  EXPECT_FALSE(reader.has_pending_header());
}

TEST(FrameReader, RefusesAHeaderAboveItsLimitBeforeItsPayload) {
  struct Case {
    Channel channel;
    std::uint64_t length;
    bool ok;
  };
  // Input and Control are tried at their limit and one above it. The other channels are tried only
  // above their limit, and Video at the largest 32-bit length.
  const Case cases[] = {
      {Channel::Input, 16'384, true},       {Channel::Input, 16'385, false},
      {Channel::Control, 65'536, true},     {Channel::Control, 65'537, false},
      {Channel::Audio, 262'145, false},     {Channel::Files, 8'388'609, false},
      {Channel::Tunnel(3), 1'048'577, false}, {Channel::Video, 0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> header;
    FrameHeader{c.channel, 0, 0, c.length}.write(header);
    FrameReader reader;
    reader.push_bytes(header);
    auto r = reader.next_frame();
    if (c.ok) {
      EXPECT_EQ(r, std::nullopt) << c.channel.text();  // waiting for the payload
      continue;
    }
    // Only the 8-byte header was pushed, so the refusal is decided before any payload arrives; the
    // expected error carries the channel's own limit.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ProtoError::frame_too_large(c.channel, c.length, c.channel.limit()));
    // Final: the header is not consumed, so the same error comes again.
    EXPECT_EQ(reader.next_frame().error(), r.error());
    EXPECT_EQ(reader.buffered(), 8u);
  }
  std::vector<std::uint8_t> header;
  FrameHeader{Channel::Input, 0, 0, 16'385}.write(header);
  FrameReader reader;
  reader.push_bytes(header);
  EXPECT_EQ(reader.next_frame().error().text(), "Input frame claims 16385 bytes, limit is 16384");
}

TEST(FrameReader, GivesThePreambleBytesBeforeTheFirstFrame) {
  std::vector<std::uint8_t> stream;
  tavrik_proto::session::write_preamble(stream);
  EXPECT_EQ(stream, bytes({'T', 'V', 'K', '1', 0, 1, 0, 0}));
  stream = stream + frame_bytes(Channel::Control, 2, std::vector<std::uint8_t>(16));
  FrameReader reader;
  reader.push_bytes(stream);
  ASSERT_GE(reader.unconsumed().size(), 8u);
  // The reader does not recognise the preamble itself. The caller inspects unconsumed() and drops
  // its 8 bytes with consume before asking for frames; otherwise those bytes would be taken as a
  // frame header.
  reader.consume(8);
  auto frame = reader.next_frame();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->header.kind, 2);
}

TEST(Handshake, OnlySmallControlFramesBeforeTheSessionIsEstablished) {
  struct Case {
    Channel channel;
    std::uint64_t length;
    const char* error;  // "" when the frame is taken
  };
  // During the handshake, Control frames are capped at 4,096 bytes. A Control frame above 65,536,
  // or an Input frame above 16,384, gets the ordinary size error rather than the handshake one, so
  // the ordinary limit is checked first.
  const Case cases[] = {
      {Channel::Control, 4'096, ""},
      {Channel::Control, 4'097, "Control frame claims 4097 bytes, limit is 4096"},
      {Channel::Control, 70'000, "Control frame claims 70000 bytes, limit is 65536"},
      {Channel::Input, 10, "malformed `handshake`: an Input frame arrived before the session was established"},
      {Channel::Tunnel(4), 0, "malformed `handshake`: a Tunnel(4) frame arrived before the session was established"},
      {Channel::Audio, 1, "malformed `handshake`: an Audio frame arrived before the session was established"},
      {Channel::Video, 1, "malformed `handshake`: a Video frame arrived before the session was established"},
      {Channel::Input, 16'385, "Input frame claims 16385 bytes, limit is 16384"},
  };
  for (const auto& c : cases) {
    tavrik_proto::session::Handshake hs;
    std::vector<std::uint8_t> stream;
    FrameHeader{c.channel, 0, 0, c.length}.write(stream);
    hs.reader.push_bytes(stream);
    // The header alone is enough to refuse.
    auto r = hs.next_handshake_frame();
    if (*c.error == '\0') {
      EXPECT_EQ(r, std::nullopt);
      // The accepted case still needs its zero-filled payload before next_handshake_frame yields
      // the frame.
      hs.reader.push_bytes(std::vector<std::uint8_t>(c.length));
      auto frame = hs.next_handshake_frame();
      ASSERT_TRUE(frame && *frame);
      EXPECT_EQ((*frame)->payload.size(), c.length);
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // Fewer than 8 bytes: nothing yet.
  FrameReader reader;
  reader.push_bytes(bytes({0, 1, 0}));
  // The free function next_handshake_frame applies the same rule to a plain FrameReader; three
  // bytes hold no header, so it waits.
  EXPECT_EQ(tavrik_proto::session::next_handshake_frame(reader), std::nullopt);
}

TEST(Handshake, BytesAfterTheLastHandshakeFrameStayForTheOrdinaryRule) {
  tavrik_proto::session::Handshake hs;
  // Both frames arrive in one push. The Control frame of kind 1 is cut under the handshake rule,
  // and the Input frame's bytes stay buffered in hs.reader.
  hs.reader.push_bytes(frame_bytes(Channel::Control, 1, std::vector<std::uint8_t>(12)) +
                       frame_bytes(Channel::Input, 6, {}));
  auto ready = hs.next_handshake_frame();
  ASSERT_TRUE(ready && *ready);
  // Under the handshake rule the Input frame would be refused; the link hands the reader on.
  FrameReader after = std::move(hs.reader);
  // The moved reader carries its buffered bytes, so the Input frame is cut under the ordinary
  // rule.
  auto input = after.next_frame();
  ASSERT_TRUE(input && *input);
  EXPECT_EQ((*input)->header.channel, Channel::Input);
}

}  // namespace
