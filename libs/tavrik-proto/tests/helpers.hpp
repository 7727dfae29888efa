#pragma once
// Small helpers shared by the protocol tests.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavrik-proto/frame_reader.hpp"
#include "tavrik-proto/outgoing.hpp"
#include "tavrik-proto/session.hpp"

namespace proto_test {

inline std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::vector<std::uint8_t> be16(std::uint16_t v) { return bytes({v >> 8, v & 0xFF}); }
inline std::vector<std::uint8_t> be32(std::uint32_t v) {
  return bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)});
}
inline std::vector<std::uint8_t> be64(std::uint64_t v) { return be32(std::uint32_t(v >> 32)) + be32(std::uint32_t(v)); }
inline std::vector<std::uint8_t> text(std::string_view s) {
  return be16(static_cast<std::uint16_t>(s.size())) + std::vector<std::uint8_t>(s.begin(), s.end());
}

// The bytes a frame puts on the wire.
inline std::vector<std::uint8_t> wire_bytes(const tavrik_proto::scheduler::Outgoing& frame) {
  std::vector<std::uint8_t> out;
  frame.write_to(out);
  return out;
}

// Sends a frame through the byte stream as the peer would receive it: cut by a frame reader,
// then decoded.
inline tavrik_proto::wire::Result<tavrik_proto::session::Incoming> through_wire(
    const tavrik_proto::scheduler::Outgoing& frame) {
  tavrik_proto::session::FrameReader reader;
  reader.push_bytes(wire_bytes(frame));
  auto cut = reader.next_frame();
  EXPECT_TRUE(cut.has_value() && cut->has_value());
  EXPECT_EQ(reader.buffered(), 0u);
  return tavrik_proto::session::decode(std::move(**cut));
}

// Decodes a hand-made payload on a channel.
inline tavrik_proto::wire::Result<tavrik_proto::session::Incoming> decode_payload(tavrik_proto::wire::Channel channel,
                                                                                  std::uint8_t kind,
                                                                                  std::vector<std::uint8_t> payload) {
  tavrik_proto::wire::FrameHeader header{channel, kind, 0, payload.size()};
  return tavrik_proto::session::decode(header, std::move(payload));
}

// The error text of a decode, or "" when it succeeded.
inline std::string error_of(const tavrik_proto::wire::Result<tavrik_proto::session::Incoming>& r) {
  return r ? std::string() : r.error().text();
}

}  // namespace proto_test
