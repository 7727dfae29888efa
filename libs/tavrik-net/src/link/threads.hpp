#pragma once
// The link's two threads. Each owns its half of the transport and shares only `LinkShared` and
// the two queues with the link and with the other thread.

#include <memory>
#include <variant>

#include "tavrik-base/channel.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-proto/frame_reader.hpp"

namespace tavrik_net::link::detail {

struct ReaderState {
  std::unique_ptr<transport::TransportReader> reader;
  tavrik_proto::session::FrameReader frames;  // with whatever the handshake left buffered
  tavrik_base::Sender<LinkEvent> events;
  tavrik_base::Sender<Outgoing> outgoing;  // for Pong replies, offered without waiting
  Duration idle_timeout;
  std::shared_ptr<LinkShared> shared;
  // Disconnected once the writer has finished: after an orderly end the reader waits on it, at
  // most the idle limit, before it gives the connection up.
  tavrik_base::Receiver<std::monostate> writer_done;
};

struct WriterState {
  std::unique_ptr<transport::TransportWriter> writer;
  tavrik_base::Receiver<Outgoing> outgoing;
  tavrik_base::Sender<LinkEvent> events;
  Duration keepalive;
  std::shared_ptr<LinkShared> shared;
  tavrik_base::Sender<std::monostate> done;  // released when the writer has finished
};

void run_reader(ReaderState& state);
void run_writer(WriterState& state);

// How long the reader waits in one read before it looks at `alive` again.
inline constexpr auto reader_poll = std::chrono::milliseconds(250);
// How long the reader of a link this side ended goes on taking what the peer still sends once the
// writer has finished, waiting for the peer to close its half (within the idle limit).
inline constexpr auto reader_linger = std::chrono::seconds(1);
// How long the writer waits for a frame before it looks at its keepalive clock again.
inline constexpr auto writer_poll = std::chrono::milliseconds(100);

}  // namespace tavrik_net::link::detail
