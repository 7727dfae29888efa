/*
 * Writes the opening preamble and reads frames before the session is established, when only
 * Control frames under a tighter size limit are allowed.
 */
#include "tavrik-proto/handshake.hpp"

#include <string>
#include <string_view>

#include "tavrik-base/bytes.hpp"

namespace tavrik_proto::session {

void write_preamble(std::vector<std::uint8_t>& out) {
  out.insert(out.end(), kPreambleMagic.begin(), kPreambleMagic.end());
  tavrik_base::put_be16(out, kProtocolVersion);
  out.push_back(0);
  out.push_back(0);
}

wire::Result<std::optional<ReceivedFrame>> next_handshake_frame(FrameReader& reader) {
  // Only peeked, so a refused frame leaves the reader as it was; next_frame consumes it once every
  // check passes. The channel limit is checked first, so a frame on another channel that is also
  // too large is reported as too large.
  auto header = reader.peek_header();
  if (!header) return std::nullopt;
  const wire::Channel channel = header->channel;
  if (header->length > channel.limit()) {
    return std::unexpected(wire::ProtoError::frame_too_large(channel, header->length, channel.limit()));
  }
  if (channel != wire::Channel::Control) {
    const std::string name = channel.text();
    // The article depends on the first letter of the channel name, matched against upper-case
    // vowels only.
    const std::string_view article = std::string_view("AEIOU").find(name.front()) != std::string_view::npos ? "an " : "a ";
    return std::unexpected(wire::ProtoError::malformed(
        "handshake", std::string(article) + name + " frame arrived before the session was established"));
  }
  if (header->length > kHandshakeControlLimit) {
    return std::unexpected(wire::ProtoError::frame_too_large(channel, header->length, kHandshakeControlLimit));
  }
  return reader.next_frame();
}

}  // namespace tavrik_proto::session
