#pragma once
// Cuts frames out of the received byte stream. The link feeds it every block it reads and takes
// frames until it answers "nothing yet".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tavrik-proto/wire.hpp"

namespace tavrik_proto::session {

// One frame as the reader yields it: the header and exactly `header.length` payload bytes.
struct ReceivedFrame {
  wire::FrameHeader header;
  std::vector<std::uint8_t> payload;
};

// Incremental parser over the received stream. It keeps one buffer for the whole session and
// compacts it only when the consumed prefix is at least half of it. A header above its channel's
// limit is refused as soon as its 8 bytes are in, before any of its payload is buffered, and no
// allocation is ever sized by a header: the payload vector is made once all of it has arrived.
class FrameReader {
 public:
  FrameReader() = default;

  // Appends received bytes.
  void push_bytes(std::span<const std::uint8_t> bytes);

  // A frame; nothing yet (more bytes are needed); or FrameTooLarge. FrameTooLarge does not consume
  // the header, so asking again fails the same way; the caller ends the session.
  wire::Result<std::optional<ReceivedFrame>> next_frame();

  // The next header, taken or still buffered, without consuming anything; nothing while fewer
  // than 8 bytes wait and no header is pending.
  std::optional<wire::FrameHeader> peek_header() const;

  // Raw access to the unconsumed bytes, for the preamble that precedes the first frame. Only
  // meaningful while no header is pending.
  std::span<const std::uint8_t> unconsumed() const { return {buffer_.data() + position_, buffer_.size() - position_}; }
  void consume(std::size_t n);

  bool has_pending_header() const { return pending_.has_value(); }
  std::size_t buffered() const { return buffer_.size() - position_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t position_ = 0;
  std::optional<wire::FrameHeader> pending_;
};

}  // namespace tavrik_proto::session
