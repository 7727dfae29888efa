#pragma once
// The link's two threads and its writing end. The reader owns its half of the transport; the
// writing half belongs to `WriteSide`, which the writer thread and senders share: a frame sent
// while nothing else waits is written at once by the thread that sends it, and everything else
// goes through the queue, the scheduler and the writer thread.

#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <variant>

#include "tavrik-base/channel.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-proto/frame_reader.hpp"
#include "tavrik-proto/scheduler.hpp"

namespace tavrik_net::link::detail {

// What the reader's events may come to while the session loop has not taken them, counted in
// events and in the bytes they came in (each weighs its frame, header and payload, whatever its
// kind: a listing or a pointer image as much as a picture of its size). Past it the reader stops
// reading until the loop has caught up, which holds the peer back through TCP, so a peer that
// sends faster than this side handles its messages cannot grow this side's memory. The soft
// bound is waived while a thread waits in `Link::send` for room in the outgoing queue: the
// session loop may be that thread, waiting for the peer to read, and the peer's loop may wait for
// this side to read the same way; reading on then keeps two such ends from waiting for each other
// for ever. The hard bound holds whatever waits: windows bound what a well-behaved peer has in
// flight far below it, so only a flood reaches it.
struct IncomingBounds {
  std::size_t events = 0;
  std::size_t bytes = 0;
};
inline constexpr IncomingBounds incoming_soft{1024, 8 << 20};
inline constexpr IncomingBounds incoming_hard{65536, 64 << 20};

class IncomingRule final : public tavrik_base::QueueRule<LinkEvent> {
 public:
  explicit IncomingRule(std::shared_ptr<const LinkShared> shared) : shared_(std::move(shared)) {}
  tavrik_base::Admit admit(LinkEvent& event) override;
  void taking(LinkEvent& event) override;

 private:
  bool over(const IncomingBounds& bounds, std::size_t more) const {
    return events_ != 0 && (events_ >= bounds.events || bytes_ + more > bounds.bytes);
  }

  std::shared_ptr<const LinkShared> shared_;
  std::size_t events_ = 0;
  std::size_t bytes_ = 0;
};

struct ReaderState {
  std::unique_ptr<transport::TransportReader> reader;
  tavrik_proto::session::FrameReader frames;  // with whatever the handshake left buffered
  tavrik_base::Sender<LinkEvent> events;
  tavrik_base::Sender<Outgoing> outgoing;  // for Pong replies, offered without waiting
  Duration idle_timeout;
  Duration farewell;  // Link::farewell: LinkOptions::farewell, never more than the idle limit
  std::shared_ptr<LinkShared> shared;
  // Disconnected once the writer has finished: after an orderly end the reader waits on it, at
  // most the farewell, before it gives the connection up.
  tavrik_base::Receiver<std::monostate> writer_done;
  // When the reader last waited for the session loop to take its events: a silence of the peer
  // is counted only from then, since the reader was not listening meanwhile.
  std::chrono::steady_clock::time_point waited{};
};

// The writing end of the transport. Whoever holds `mutex` may write: the writer thread holds it
// whenever it has something to do and lets go only to wait for frames; a sender takes it only
// when it is free and nothing is queued anywhere, so frames never overtake earlier ones.
struct WriteSide {
  using Clock = std::chrono::steady_clock;

  WriteSide(std::unique_ptr<transport::TransportWriter> writer, tavrik_base::Receiver<Outgoing> outgoing,
            tavrik_base::Sender<LinkEvent> events, std::shared_ptr<LinkShared> shared)
      : writer(std::move(writer)), outgoing(std::move(outgoing)), events(std::move(events)), shared(std::move(shared)) {}

  std::mutex mutex;
  // All of these only with `mutex` held, except that the writer thread waits on `outgoing`
  // without it.
  std::unique_ptr<transport::TransportWriter> writer;
  tavrik_base::Receiver<Outgoing> outgoing;
  tavrik_base::Sender<LinkEvent> events;  // released when the writer thread finishes
  tavrik_proto::scheduler::Scheduler scheduler;
  // File and tunnel frames taken from the queue while their scheduler queue was full (see
  // writer.cpp).
  std::deque<Outgoing> waiting;
  Clock::time_point last_write = Clock::now();
  bool finished = false;  // the writer thread has stopped: nothing more is written
  bool failed = false;    // a write failed and the link's end was told with its reason
  // A goodbye has been written: the peer reads nothing after it, so once the link has ended the
  // writer stops there, and what still waits is dropped rather than written to nobody.
  bool said_goodbye = false;

  const std::shared_ptr<LinkShared> shared;

  // With `mutex` held: nothing waits to be written, so a frame written now keeps every order.
  bool idle() const {
    return !finished && !failed && scheduler.empty() && waiting.empty() && outgoing.size() == 0;
  }
  // With `mutex` held: writes the frames with one send on the transport. A failure ends the link
  // with the transport's text (told once, here) and is returned.
  std::expected<void, NetError> write(std::span<const Outgoing> frames);
};

struct WriterState {
  std::shared_ptr<WriteSide> side;
  Duration keepalive;
  std::shared_ptr<LinkShared> shared;
  tavrik_base::Sender<std::monostate> done;  // released when the writer has finished
};

void run_reader(ReaderState& state);
void run_writer(WriterState& state);

enum class AtOnce : std::uint8_t {
  written,  // the frames are on the transport
  queue,    // something else is being written or waits: queue them
  failed,   // the write failed; the link has ended
};
// Writes the frames now, from the calling thread, when the writing end is free and idle and the
// frames are small enough not to hold it long. With `never_wait`, only when the transport also
// takes them without waiting for the peer; `queue` otherwise.
AtOnce write_at_once(WriteSide& side, std::span<const Outgoing> frames, bool never_wait = false);

// How long the reader waits in one read before it looks at `alive` again.
inline constexpr auto reader_poll = std::chrono::milliseconds(250);
// How long the reader of a link this side ended goes on taking what the peer still sends once the
// writer has finished, waiting for the peer to close its half (within the idle limit).
inline constexpr auto reader_linger = std::chrono::seconds(1);
// How long the writer waits for a frame before it looks at its keepalive clock again.
inline constexpr auto writer_poll = std::chrono::milliseconds(100);

}  // namespace tavrik_net::link::detail
