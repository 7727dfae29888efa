// Arbitrary bytes as a received session stream: cut into frames (under the handshake-phase rule
// or the ordinary one), every frame decoded, every tunnel payload read. Whatever decodes must
// encode again to a frame that decodes to the same message, since a peer running this code
// would otherwise end the session over something this side sent.
//
// Input: one mode byte, then the stream. Mode bits 0-5 give the block size the stream is fed in
// (1 to 64 bytes), bit 6 feeds it whole, bit 7 starts under the handshake-phase rule.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tavrik-proto/files.hpp"
#include "tavrik-proto/frame_reader.hpp"
#include "tavrik-proto/handshake.hpp"
#include "tavrik-proto/session.hpp"
#include "tavrik-proto/tunnel.hpp"

namespace {

using namespace tavrik_proto;
using session::Incoming;

void require(bool ok) {
  if (!ok) std::abort();
}

// Encodes a decoded message again and checks that it reads back the same.
void check_round_trip(const Incoming& in) {
  std::optional<scheduler::Outgoing> again;
  if (const auto* c = in.as<Incoming::Control>()) {
    again.emplace(wire::Channel::Control, c->message.kind(), 0, c->message.encode());
  } else if (const auto* i = in.as<Incoming::Input>()) {
    auto f = session::frame_input(i->message);
    require(f.has_value());
    again.emplace(std::move(*f));
  } else if (const auto* v = in.as<Incoming::Video>()) {
    if (const auto* frame = v->message.as<video::VideoMessage::Frame>()) {
      std::vector<std::uint8_t> picture(frame->data.begin(), frame->data.end());
      again.emplace(session::frame_video(frame->meta, std::move(picture)));
    } else {
      again.emplace(session::frame_cursor(v->message.as<video::VideoMessage::Cursor>()->state));
    }
  } else if (const auto* t = in.as<Incoming::Clipboard>()) {
    auto f = session::frame_clipboard(t->text);
    require(f.has_value());
    again.emplace(std::move(*f));
  } else if (const auto* f = in.as<Incoming::Files>()) {
    auto framed = files::frame_file(f->message);
    require(framed.has_value());  // what the decoder took, the encoder must take
    again.emplace(std::move(*framed));
  }
  if (!again) return;
  auto decoded = session::decode(again->header(), again->payload());
  require(decoded.has_value());
  require(*decoded == in);
}

void take(session::ReceivedFrame frame) {
  auto in = session::decode(std::move(frame));
  if (!in) return;
  if (auto* t = in->as<Incoming::Tunnel>()) {
    auto message = tunnel::decode_tunnel(t->id, t->kind, t->payload);
    if (message) {
      auto again = tunnel::frame_tunnel(t->id, *message);
      require(again.has_value());
      auto reread = tunnel::decode_tunnel(t->id, again->kind, again->payload());
      require(reread.has_value() && *reread == *message);
    }
    return;
  }
  check_round_trip(*in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::span<const std::uint8_t> stream(data + 1, size - 1);
  const std::size_t block = (mode & 0x40) ? stream.size() : std::size_t{(mode & 0x3F) + 1u};
  bool handshake = (mode & 0x80) != 0;

  session::FrameReader reader;
  for (std::size_t at = 0; at < stream.size(); at += block) {
    reader.push_bytes(stream.subspan(at, std::min(block, stream.size() - at)));
    while (true) {
      auto next = handshake ? session::next_handshake_frame(reader) : reader.next_frame();
      if (!next) return 0;  // framing errors are final
      if (!next->has_value()) break;
      handshake = false;  // after the first frame the link goes on under the ordinary rule
      take(std::move(**next));
    }
  }
  return 0;
}
