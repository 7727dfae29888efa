// The link's reader thread.

#include "threads.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>


namespace tavrik_net::link {

std::uint64_t LinkShared::micros_since_start() const {
  auto now = std::chrono::steady_clock::now();
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
}

namespace detail {
namespace {

using tavrik_proto::wire::Channel;
namespace control = tavrik_proto::control;
using Clock = std::chrono::steady_clock;

// Large enough that a busy stream's records are opened many at a time, on two cores once they add
// up to a large batch (tavrik_crypto::noise::shared_batch_bytes).
constexpr std::size_t read_block = 256 * 1024;
// A frame with a payload at least this large is read straight into its own payload, past the
// frame reader's buffer, so a picture is not copied twice on its way in.
constexpr std::uint64_t direct_payload = 128 * 1024;
// The payload is never made larger than twice what has arrived, or this: like the frame reader's
// buffer, what a peer makes this side hold follows what it has sent, not what a header claims.
constexpr std::size_t direct_first_room = 4 << 20;
// At most this many frames of one tunnel are lent to the tap together (a read block holds about
// eight of a busy tunnel's).
constexpr std::size_t lent_run = 32;

// Room for more of a payload read straight in: doubled, up to the length its header gave.
void grow_payload(tavrik_proto::session::ReceivedFrame& frame, std::size_t arrived) {
  const std::size_t length = frame.header.length;
  frame.payload.resize(std::min(length, std::max(direct_first_room, 2 * arrived)));
}

Outgoing control_frame(const Control& message) {
  return Outgoing(Channel::Control, message.kind(), 0, message.encode());
}

// What the reader does with one decoded message: go on, or stop with a reason (or none).
struct Verdict {
  bool stop = false;
  std::optional<std::string> reason;
  bool failed = false;  // the stream can no longer be trusted or followed
};

// Hands one message to the session loop, waiting while the loop has too many to take (see
// IncomingRule); false when nobody takes events any more or the link ended meanwhile.
bool hand_to_session(ReaderState& s, LinkEvent event) {
  for (;;) {
    switch (s.events.send_until(event, Clock::now() + reader_poll)) {
      case tavrik_base::TrySend::queued: return true;
      case tavrik_base::TrySend::disconnected: return false;
      case tavrik_base::TrySend::full: break;
    }
    s.waited = Clock::now();
    if (!s.shared->alive.load()) return false;
  }
}

// `wire_bytes`: the frame's header and payload, which the message weighs while it waits.
Verdict handle(ReaderState& s, Incoming message, std::size_t wire_bytes) {
  if (auto* c = message.as<Incoming::Control>()) {
    if (auto* bye = c->message.as<Control::Bye>()) {
      std::string reason = fmt::format("the peer ended the session: {}", control::name(bye->reason));
      if (!bye->detail.empty()) reason += ", " + bye->detail;
      return {true, std::move(reason)};
    }
    if (auto* pong = c->message.as<Control::Pong>()) {
      auto now = s.shared->micros_since_start();
      s.shared->stats.rtt_micros.store(now > pong->sent_micros ? now - pong->sent_micros : 0);
      return {};
    }
    if (auto* ping = c->message.as<Control::Ping>()) {
      // Offered without waiting: a writer stuck on a full connection must not stall the reader.
      s.outgoing.try_send(control_frame(Control::Pong{ping->token, ping->sent_micros}));
      return {};
    }
  }
  if (auto* tunnel = message.as<Incoming::Tunnel>()) {
    if (auto tap = s.shared->tap(); tap && tap->take(*tunnel)) return {};
  }
  if (message.is<Incoming::Unknown>()) {
    s.shared->stats.unknown.fetch_add(1);
    return {};
  }
  if (!hand_to_session(s, LinkEvent{LinkEvent::Received{std::move(message), wire_bytes}})) return {true, std::nullopt};
  return {};
}

Verdict deliver(ReaderState& s, tavrik_proto::session::ReceivedFrame frame) {
  s.shared->stats.frames_in.fetch_add(1);
  const std::size_t wire_bytes = tavrik_proto::wire::kHeaderSize + frame.header.length;
  auto decoded = tavrik_proto::session::decode(std::move(frame));
  if (!decoded) return {true, "protocol error: " + decoded.error().text(), true};
  return handle(s, std::move(*decoded), wire_bytes);
}

// Takes every complete frame the frame reader holds. A large frame whose payload has not all
// arrived is taken out of it into `large`, with what has, for the rest to be read straight in.
Verdict drain_frames(ReaderState& s, std::optional<tavrik_proto::session::ReceivedFrame>& large, std::size_t& filled) {
  for (;;) {
    if (!s.frames.has_pending_header()) {
      auto header = s.frames.peek_header();
      // One above its channel's limit is left to the frame reader, which refuses it.
      if (header && header->length >= direct_payload && header->length <= header->channel.limit() &&
          s.frames.buffered() < tavrik_proto::wire::kHeaderSize + header->length) {
        s.frames.consume(tavrik_proto::wire::kHeaderSize);
        auto arrived = s.frames.unconsumed();
        large.emplace(*header, std::vector<std::uint8_t>());
        grow_payload(*large, arrived.size());
        std::copy(arrived.begin(), arrived.end(), large->payload.begin());
        filled = arrived.size();
        s.frames.consume(arrived.size());
        return {};
      }
    }
    auto next = s.frames.next_frame();
    if (!next) return {true, "framing error: " + next.error().text(), true};
    if (!*next) return {};
    auto verdict = deliver(s, std::move(**next));
    if (verdict.stop) return verdict;
  }
}

constexpr std::size_t header_size = tavrik_proto::wire::kHeaderSize;

// The header of the whole frame at the front of `bytes` that may be cut from the read block: not
// one the frame reader must refuse or a large one read straight into its own payload.
std::optional<tavrik_proto::wire::FrameHeader> whole_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < header_size) return std::nullopt;
  auto header = tavrik_proto::wire::FrameHeader::parse(bytes.data());
  if (header.length > header.channel.limit() || header.length >= direct_payload) return std::nullopt;
  if (bytes.size() - header_size < header.length) return std::nullopt;
  return header;
}

struct Lent {
  std::size_t taken = 0;
  std::size_t offered = 0;
};

// The whole frames of one tunnel and kind at the front of `fresh`, at most `lent_run` of them,
// offered to the tap where they lie in the read block; steps past those it took.
Lent lent_to_tap(ReaderState& s, const tavrik_proto::wire::FrameHeader& first, std::span<const std::uint8_t>& fresh) {
  auto tap = s.shared->tap();
  if (!tap) return {};
  std::array<std::span<const std::uint8_t>, lent_run> payloads;
  std::array<std::size_t, lent_run> ends;  // where each frame ends in `fresh`
  std::size_t count = 0, at = 0;
  for (auto header = std::optional(first); header && count < lent_run; header = whole_frame(fresh.subspan(at))) {
    if (header->channel != first.channel || header->kind != first.kind) break;
    payloads[count] = fresh.subspan(at + header_size, header->length);
    at += header_size + header->length;
    ends[count++] = at;
  }
  const std::size_t taken = std::min(count, tap->take_lent(first.channel.tunnel_id, first.kind,
                                                           std::span(payloads).first(count)));
  if (taken > 0) {
    s.shared->stats.frames_in.fetch_add(taken);
    fresh = fresh.subspan(ends[taken - 1]);
  }
  return {taken, count};
}

// Whole frames at the front of bytes just read, while the frame reader holds nothing before them,
// are cut from the read block itself, so their payloads are copied once rather than through the
// frame reader's buffer too. `fresh` keeps what is left, from the first frame not all there.
Verdict cut_whole_frames(ReaderState& s, std::span<const std::uint8_t>& fresh) {
  while (auto header = whole_frame(fresh)) {
    if (header->channel.kind == tavrik_proto::wire::ChannelKind::Tunnel) {
      const Lent lent = lent_to_tap(s, *header, fresh);
      if (lent.taken == lent.offered && lent.offered > 0) continue;
      // The first frame the tap left goes the usual way, and is not offered again.
      if (lent.taken > 0) header = whole_frame(fresh);
    }
    auto payload = fresh.subspan(header_size, header->length);
    auto verdict = deliver(s, {*header, std::vector<std::uint8_t>(payload.begin(), payload.end())});
    fresh = fresh.subspan(header_size + header->length);
    if (verdict.stop) return verdict;
  }
  return {};
}

// When an orderly end gives up on the writer: the farewell after the end, counted from when the
// end was asked once this side has shut the link down (the reader learns of it a little later,
// and the owner may have waited between asking and shutting down).
Clock::time_point farewell_deadline(const ReaderState& s) {
  auto from = Clock::now();
  if (const auto at = s.shared->shut_down_at.load(); at != 0) {
    from = std::min(from, Clock::time_point(Clock::duration(at)));
  }
  return from + s.farewell;
}

// After an orderly end the writer still writes what was queued before it (this side's Bye
// among it, after which it stops), and the reader waits for it to finish. However slowly the peer
// takes the bytes, that gets one total deadline, the farewell, counted from the end: past it the
// connection is shut down, which fails the writer's write and ends it, so that nothing waiting on
// the link (a drop, the session's end) is held any longer by a peer that does not read. What was
// not written by then is lost with the connection.
//
// Meanwhile, and while this side's goodbye may still be on its way, take and discard what the peer
// sends: closing a socket that holds unread bytes resets the connection, and a reset can reach the
// peer before it has read the Bye (it would then report a failed send instead of the reason). So
// when this side ended the link, go on for a short while after the writer finished, until the peer
// closes its half.
void finish_orderly(ReaderState& s, std::span<std::uint8_t> block, bool ended_here) {
  const auto deadline = farewell_deadline(s);
  bool reading = true;  // until the peer closes or the connection fails
  auto take_what_comes = [&](Clock::time_point until) {
    const auto left = until - Clock::now();
    if (left <= Duration::zero()) return;  // a zero wait must never reach the socket
    auto got = s.reader->recv(block, std::min<Duration>(reader_poll, left));
    if (got ? *got == 0 : !got.error().is<NetError::TimedOut>()) reading = false;
  };

  // Nothing is ever sent on it: the writer only lets go of its end when it has finished.
  auto finished = [](const std::expected<std::monostate, tavrik_base::RecvError>& r) {
    return !r && r.error() == tavrik_base::RecvError::disconnected;
  };
  for (;;) {
    if (Clock::now() >= deadline) {
      s.reader->shutdown_both();
      return;
    }
    if (reading) {
      if (finished(s.writer_done.try_recv())) break;
      take_what_comes(deadline);
    } else if (finished(s.writer_done.recv_until(deadline))) {
      break;
    }
  }
  if (!ended_here) return;
  const auto linger_until = std::min(deadline, Clock::now() + reader_linger);
  while (reading && Clock::now() < linger_until) take_what_comes(linger_until);
}

}  // namespace

tavrik_base::Admit IncomingRule::admit(LinkEvent& event) {
  // The end of the link is always told.
  if (!event.is<LinkEvent::Received>()) return tavrik_base::Admit::queue;
  const std::size_t more = event.as<LinkEvent::Received>()->wire_bytes;
  if (over(incoming_hard, more) || (over(incoming_soft, more) && shared_->senders_waiting.load() == 0)) {
    return tavrik_base::Admit::wait;
  }
  ++events_;
  bytes_ += more;
  return tavrik_base::Admit::queue;
}

void IncomingRule::taking(LinkEvent& event) {
  if (!event.is<LinkEvent::Received>()) return;
  --events_;
  bytes_ -= event.as<LinkEvent::Received>()->wire_bytes;
}

void run_reader(ReaderState& s) {
  std::vector<std::uint8_t> block(read_block);
  auto last_heard = Clock::now();
  std::optional<std::string> reason;
  // Shutting the connection down both ways wakes a writer blocked on a peer that stopped
  // reading; only a failed or silent connection is cut this way, never an orderly end.
  bool cut = false;
  // Whether the end came from this side (`alive` cleared by shutdown or the writer) rather than
  // from the peer, the connection or the stream.
  bool ended_here = true;

  // A large frame being read straight into its payload, and how much of it has arrived.
  std::optional<tavrik_proto::session::ReceivedFrame> large;
  std::size_t large_filled = 0;

  auto stop_with = [&](Verdict& verdict) {
    reason = std::move(verdict.reason);
    cut = verdict.failed;
    ended_here = false;
  };
  while (s.shared->alive.load()) {
    if (!large) {
      if (auto verdict = drain_frames(s, large, large_filled); verdict.stop) {
        stop_with(verdict);
        break;
      }
    }
    auto into = large ? std::span(large->payload).subspan(large_filled) : std::span(block);
    auto got = s.reader->recv(into, reader_poll);
    if (got) {
      if (*got == 0) {  // the peer closed
        ended_here = false;
        break;
      }
      s.shared->stats.bytes_in.fetch_add(*got);
      s.shared->stats.last_heard_micros.store(s.shared->micros_since_start());
      last_heard = Clock::now();
      if (!large) {
        std::span<const std::uint8_t> fresh = std::span(block).first(*got);
        // Bytes read once `alive` cleared are not decoded.
        if (s.frames.buffered() == 0 && !s.frames.has_pending_header() && s.shared->alive.load()) {
          if (auto verdict = cut_whole_frames(s, fresh); verdict.stop) {
            stop_with(verdict);
            break;
          }
        }
        s.frames.push_bytes(fresh);
      } else if ((large_filled += *got) == large->header.length) {
        auto verdict = deliver(s, std::move(*large));
        large.reset();
        if (verdict.stop) {
          stop_with(verdict);
          break;
        }
      } else if (large_filled == large->payload.size()) {
        grow_payload(*large, large_filled);
      }
    } else if (got.error().is<NetError::TimedOut>()) {
      if (Clock::now() - std::max(last_heard, s.waited) > s.idle_timeout) {
        reason = fmt::format("nothing heard from the peer for {} seconds",
                             std::chrono::duration_cast<std::chrono::seconds>(s.idle_timeout).count());
        cut = true;
        ended_here = false;
        break;
      }
    } else {
      reason = got.error().text();
      cut = true;
      ended_here = false;
      break;
    }
  }

  s.shared->alive.store(false);
  s.events.send(LinkEvent{LinkEvent::Ended{std::move(reason)}});
  // After the reason is out, so that the writer's failure which this causes comes second.
  if (cut) {
    s.reader->shutdown_both();
  } else {
    finish_orderly(s, block, ended_here);
  }
  s.reader.reset();
}

}  // namespace detail
}  // namespace tavrik_net::link
