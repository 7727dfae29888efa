// The link's writing end: the writer thread with its scheduler, and frames written at once by the
// thread that sends them.

#include <algorithm>
#include <array>
#include <vector>

#include "tavrik-proto/files.hpp"
#include "threads.hpp"

namespace tavrik_net::link::detail {
namespace {

using tavrik_proto::wire::Channel;
using Clock = std::chrono::steady_clock;

// Frames written at once together cost at most this: a tunnel's reads, acknowledgements, input,
// control, a file chunk. A picture goes through the writer thread, so the thread that made it is
// never held by the connection's pace and the scheduler can still drop stale pictures.
constexpr std::uint64_t at_once_cost = 512 * 1024;
// The writer thread writes the frames it pops in one send until they cost this much, so that
// small frames waiting together share system calls and records, and a control frame queued
// meanwhile waits for little more than this.
constexpr std::uint64_t batch_cost = 256 * 1024;

bool is_goodbye(const Outgoing& frame) {
  static const std::uint8_t bye_kind = Control(Control::Bye{}).kind();
  return frame.channel == Channel::Control && frame.kind == bye_kind;
}

// Sorts the frames queued before this side's goodbye, in each channel's order: what still goes
// out ahead of it, and what is dropped. Control frames go (they always did), and so do the file
// frames that end or confirm a transfer, so that the peer reads the Done of a file whose chunks it
// has confirmed, and the confirmations of what it sent, before the goodbye after which it reads
// nothing. Pictures, input, tunnel data, file chunks and listings would be read by nobody: a
// transfer cut short is lost with the session either way. A Done queued behind a chunk that is
// dropped is dropped too, so that the peer does not take a file that lacks it for one that ended
// early.
class BeforeGoodbye {
 public:
  bool goes(const Outgoing& frame) {
    using tavrik_proto::files::FileMessage;
    static const std::uint8_t chunk = FileMessage(FileMessage::Chunk{}).kind();
    static const std::uint8_t ready = FileMessage(FileMessage::Ready{}).kind();
    static const std::uint8_t done = FileMessage(FileMessage::Done{}).kind();
    static const std::uint8_t cancel = FileMessage(FileMessage::Cancel{}).kind();
    if (frame.channel == Channel::Control) return true;
    if (frame.channel.kind != tavrik_proto::wire::ChannelKind::Files) return false;
    chunk_dropped_ = chunk_dropped_ || frame.kind == chunk;
    return frame.kind == ready || frame.kind == cancel || (frame.kind == done && !chunk_dropped_);
  }

 private:
  bool chunk_dropped_ = false;
};

Outgoing ping_frame(std::uint64_t token, std::uint64_t micros) {
  Control ping = Control::Ping{token, micros};
  return Outgoing(Channel::Control, ping.kind(), 0, ping.encode());
}

// Whether a frame of this channel waits for room in the scheduler rather than being refused: a
// file chunk or a tunnelled piece that went missing would corrupt what the peer puts together.
bool waits_for_room(Channel channel) {
  return channel.kind == tavrik_proto::wire::ChannelKind::Files ||
         channel.kind == tavrik_proto::wire::ChannelKind::Tunnel;
}

// The writer thread's turn-by-turn work; runs with the side's mutex held except while it waits.
struct Writer {
  WriteSide& w;
  Duration keepalive;
  std::uint64_t pings = 0;
  bool senders_gone = false;
  std::vector<Outgoing> batch;
  // Once this side's goodbye is taken: what goes out before it, the goodbye last, written before
  // anything else (within the same turn, so with the writing end's lock held throughout).
  std::vector<Outgoing> closing;
  bool goodbye_taken = false;

  bool has_room(const Outgoing& frame) const {
    const auto* q = w.scheduler.queue(frame.channel);
    // An empty queue takes any frame it can take at all; the scheduler itself refuses the rest.
    if (q == nullptr || q->frames.empty()) return true;
    return q->frames.size() < q->frame_limit && q->total_cost + frame.cost() <= q->cost_limit;
  }

  bool channel_waits(Channel channel) const {
    return std::ranges::any_of(w.waiting, [&](const Outgoing& f) { return f.channel == channel; });
  }

  // File and tunnel frames taken from the link's queue while their scheduler queue is full wait
  // here, in the order they came. Frames of other channels still pass them, so control and input
  // stay prompt; once `queue_frames` wait here the writer takes nothing more from the link's
  // queue, whose senders then block (back-pressure) until written frames make room.
  void take(Outgoing frame) {
    if (goodbye_taken) return;  // the peer reads nothing after the goodbye
    if (is_goodbye(frame)) return take_goodbye(std::move(frame));
    if (waits_for_room(frame.channel) && (channel_waits(frame.channel) || !has_room(frame))) {
      w.waiting.push_back(std::move(frame));
      return;
    }
    push(std::move(frame));
  }

  // Keeps, in their order, the frames queued before the goodbye that still go out ahead of it, and
  // drops the rest; the scheduler's order puts control frames first, each channel's own kept, and
  // the waiting frames of a channel come after its scheduled ones.
  void take_goodbye(Outgoing bye) {
    goodbye_taken = true;
    BeforeGoodbye sort;
    while (auto frame = w.scheduler.pop()) {
      if (sort.goes(*frame)) closing.push_back(std::move(*frame));
    }
    for (auto& frame : w.waiting) {
      if (sort.goes(frame)) closing.push_back(std::move(frame));
    }
    w.waiting.clear();
    closing.push_back(std::move(bye));
  }

  // After a write: moves every waiting frame that now has room into the scheduler, keeping each
  // channel's order (a frame never passes an earlier one of its channel that still waits).
  void release_waiting() {
    std::vector<Channel> blocked;
    for (auto it = w.waiting.begin(); it != w.waiting.end();) {
      if (std::ranges::find(blocked, it->channel) == blocked.end() && has_room(*it)) {
        push(std::move(*it));
        it = w.waiting.erase(it);
      } else {
        if (std::ranges::find(blocked, it->channel) == blocked.end()) blocked.push_back(it->channel);
        ++it;
      }
    }
  }

  void push(Outgoing frame) {
    auto outcome = w.scheduler.push_frame(std::move(frame));
    // Pictures dropped to make room, or one refused outright: the peer misses what later
    // pictures build on. Asked for before the loss is counted, so that whoever sees the count
    // also sees the request.
    if (w.scheduler.take_full_frame_needed()) w.shared->full_frame_needed.store(true);
    if (auto lost = outcome.lost()) w.shared->stats.dropped.fetch_add(lost);
  }

  void ping() { push(ping_frame(pings, w.shared->micros_since_start())); }

  // Moves every frame of the link's queue into the scheduler (or among the waiting ones); tells
  // whether there was any. Takes none while the waiting ones are at their limit.
  bool drain() {
    bool any = false;
    while (w.waiting.size() < queue_frames) {
      auto frame = w.outgoing.try_recv();
      if (!frame) {
        senders_gone = frame.error() == tavrik_base::RecvError::disconnected;
        return any;
      }
      take(std::move(*frame));
      any = true;
    }
    return any;
  }

  // Pops frames in the scheduler's order until they cost `batch_cost` and writes them together.
  // Nothing to write gives false.
  std::expected<bool, NetError> write_batch() {
    if (!closing.empty()) {
      auto sent = w.write(closing);
      closing.clear();
      if (!sent) return std::unexpected(std::move(sent.error()));
      return true;
    }
    batch.clear();
    std::uint64_t cost = 0;
    while (cost < batch_cost) {
      auto frame = w.scheduler.pop();
      if (!frame) break;
      cost += frame->cost();
      batch.push_back(std::move(*frame));
    }
    if (batch.empty()) return false;
    auto sent = w.write(batch);
    batch.clear();
    if (!sent) return std::unexpected(std::move(sent.error()));
    return true;
  }

  // Gives the reason to stop with: a write's failure, already told (nothing), or nothing.
  std::optional<std::string> run(std::unique_lock<std::mutex>& lock) {
    ping();
    for (;;) {
      bool was_alive = w.shared->alive.load();
      if (!was_alive && w.said_goodbye) return std::nullopt;
      bool drained = drain();
      if (w.failed) return std::nullopt;  // a sender's write failed and told why
      if (senders_gone && w.scheduler.empty() && w.waiting.empty() && closing.empty()) return std::nullopt;
      auto wrote = write_batch();
      if (!wrote) return std::nullopt;  // told by the write
      if (*wrote) {
        if (!w.waiting.empty()) release_waiting();
        continue;
      }
      if (!was_alive) return std::nullopt;
      if (drained) continue;
      if (Clock::now() - w.last_write >= keepalive) {
        ++pings;
        ping();
        continue;
      }
      // Nothing to do: let go of the writing end, so that a sender can write at once meanwhile.
      // The wait takes nothing from the queue: a frame taken without the lock would be in no
      // queue a sender looks at, and one written at once meanwhile would overtake it. The next
      // turn's drain takes it, with the lock held.
      lock.unlock();
      w.outgoing.wait_for(writer_poll);
      lock.lock();
    }
  }
};

}  // namespace

std::expected<void, NetError> WriteSide::write(std::span<const Outgoing> frames) {
  // Header, head and body of every frame in one send, without first copying them together.
  constexpr std::size_t header_size = tavrik_proto::wire::kHeaderSize;
  std::array<std::array<std::uint8_t, header_size>, 16> small_headers;
  std::vector<std::array<std::uint8_t, header_size>> large_headers;
  std::span<std::array<std::uint8_t, header_size>> headers = small_headers;
  if (frames.size() > small_headers.size()) {
    large_headers.resize(frames.size());
    headers = large_headers;
  }
  std::array<std::span<const std::uint8_t>, 3 * 16> small_parts;
  std::vector<std::span<const std::uint8_t>> large_parts;
  std::span<std::span<const std::uint8_t>> parts = small_parts;
  if (frames.size() > small_headers.size()) {
    large_parts.resize(3 * frames.size());
    parts = large_parts;
  }
  std::uint64_t bytes = 0;
  std::size_t count = 0;
  bool goodbye = false;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    frames[i].header().write(headers[i].data());
    parts[count++] = headers[i];
    if (!frames[i].head.empty()) parts[count++] = frames[i].head;
    if (!frames[i].body.empty()) parts[count++] = frames[i].body;
    bytes += frames[i].cost();
    goodbye = goodbye || is_goodbye(frames[i]);
  }
  auto sent = writer->send_parts(parts.first(count));
  if (!sent) {
    // Told before `alive` clears, so that a reader which then finds it clear cannot announce a
    // reasonless end ahead of the write failure that caused it.
    failed = true;
    events.send(LinkEvent{LinkEvent::Ended{sent.error().text()}});
    shared->alive.store(false);
    return sent;
  }
  shared->stats.bytes_out.fetch_add(bytes);
  shared->stats.frames_out.fetch_add(frames.size());
  last_write = Clock::now();
  said_goodbye = said_goodbye || goodbye;
  return {};
}

AtOnce write_at_once(WriteSide& side, std::span<const Outgoing> frames, bool never_wait) {
  std::uint64_t cost = 0;
  for (const auto& frame : frames) {
    // What the peer could not take is left to the scheduler, which refuses and counts it.
    if (!frame.channel.fits_wire() || frame.length() > frame.channel.limit()) return AtOnce::queue;
    cost += frame.cost();
  }
  if (cost > at_once_cost) return AtOnce::queue;
  std::unique_lock lock(side.mutex, std::try_to_lock);
  if (!lock.owns_lock() || !side.idle()) return AtOnce::queue;
  if (never_wait && !side.writer->sends_at_once()) return AtOnce::queue;
  return side.write(frames) ? AtOnce::written : AtOnce::failed;
}

void run_writer(WriterState& s) {
  WriteSide& w = *s.side;
  {
    std::unique_lock lock(w.mutex);
    Writer writer{w, s.keepalive, 0, false, {}, {}, false};
    writer.run(lock);
    // Whatever was still scheduled is discarded.
    w.scheduler = {};
    w.waiting.clear();
    w.finished = true;
    if (!w.failed && s.shared->alive.exchange(false)) w.events.send(LinkEvent{LinkEvent::Ended{}});
    w.writer->close();
    // Dropping the queue's receiving end wakes any `send` still waiting for room.
    w.outgoing = {};
    w.writer.reset();
    w.events = {};
  }
  s.done = {};
}

}  // namespace tavrik_net::link::detail
