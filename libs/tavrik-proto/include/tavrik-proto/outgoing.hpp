#pragma once
// One frame ready to send, as every frame builder produces it and the link queues it.

#include <cstdint>
#include <vector>

#include "tavrik-proto/wire.hpp"

namespace tavrik_proto::scheduler {

// The payload is `head` followed by `body`: a picture keeps its 14-byte metadata in `head` and the
// picture in `body`, a file chunk its id and offset in `head` and the data in `body`, so neither
// is copied until the writer assembles the bytes it sends. The header's length is always computed
// from the two, so no frame can announce a length its payload does not have.
//
// Move-only: frames are moved from the builder through the link's queue and the scheduler to the
// writer, never copied.
class Outgoing {
 public:
  Outgoing(wire::Channel channel, std::uint8_t kind, std::uint8_t flags, std::vector<std::uint8_t> body,
           std::vector<std::uint8_t> head = {})
      : head(std::move(head)), body(std::move(body)), channel(channel), kind(kind), flags(flags) {}

  Outgoing(Outgoing&&) noexcept = default;
  Outgoing& operator=(Outgoing&&) noexcept = default;
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;

  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> body;
  wire::Channel channel;
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;

  // Payload length written into the frame header.
  std::uint64_t length() const { return head.size() + body.size(); }
  // What the frame costs the connection: its payload and the 8-byte header.
  std::uint64_t cost() const { return length() + wire::kHeaderSize; }

  wire::FrameHeader header() const { return {channel, kind, flags, length()}; }

  // Appends the whole frame (header, head, body) to `out`.
  void write_to(std::vector<std::uint8_t>& out) const;

  // The payload as one buffer (a copy; for tests and decoding one's own frames).
  std::vector<std::uint8_t> payload() const;
};

}  // namespace tavrik_proto::scheduler
