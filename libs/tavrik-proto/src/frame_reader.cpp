/*
 * Collects incoming bytes and splits them into frames, each a fixed-size header followed by
 * header.length payload bytes. Bytes before position_ are already consumed. A header taken from
 * the buffer whose payload has not fully arrived waits in pending_, so it is not parsed twice.
 */
#include "tavrik-proto/frame_reader.hpp"

#include <algorithm>

namespace tavrik_proto::session {

void FrameReader::push_bytes(std::span<const std::uint8_t> bytes) {
  // Compacts only once at least half is consumed: with 100 bytes held and position_ at 60, 60 are
  // erased and 40 kept.
  if (position_ > 0 && position_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(position_));
    position_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void FrameReader::consume(std::size_t n) { position_ += std::min(n, buffered()); }

std::optional<wire::FrameHeader> FrameReader::peek_header() const {
  if (pending_) return pending_;
  if (buffered() < wire::kHeaderSize) return std::nullopt;
  return wire::FrameHeader::parse(buffer_.data() + position_);
}

wire::Result<std::optional<ReceivedFrame>> FrameReader::next_frame() {
  if (!pending_) {
    if (buffered() < wire::kHeaderSize) return std::nullopt;
    wire::FrameHeader header = wire::FrameHeader::parse(buffer_.data() + position_);
    // Checked before any payload is awaited, so an oversized frame fails at once instead of being
    // buffered.
    if (header.length > header.channel.limit()) {
      return std::unexpected(wire::ProtoError::frame_too_large(header.channel, header.length, header.channel.limit()));
    }
    position_ += wire::kHeaderSize;
    pending_ = header;
  }
  if (buffered() < pending_->length) return std::nullopt;
  auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(position_);
  ReceivedFrame frame{*pending_, std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(pending_->length))};
  position_ += pending_->length;
  pending_.reset();
  return frame;
}

}  // namespace tavrik_proto::session
