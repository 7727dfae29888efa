// The link's operations once it runs: queuing frames, taking events and ending the session.

#include "tavrik-net/link.hpp"

#include <algorithm>

#include "tavrik-proto/wire.hpp"
#include "threads.hpp"

namespace tavrik_net::link {

Link::~Link() {
  shutdown(ByeReason::Closed, "session ended");
  // The reader may drop the last handle itself: the tunnel tap it calls can own the link. That
  // thread is then left to finish on its own rather than joined by itself; what it runs on is
  // its own (the shared state its closure holds), not this object.
  for (std::thread* t : {&reader_, &writer_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) t->detach();
    else t->join();
  }
}

namespace {

// How often a send waiting for room looks whether the link still runs.
constexpr auto room_look = std::chrono::milliseconds(50);

// Queues a frame, waiting while the queue is full and the link runs: `queued`, `disconnected` once
// the writer has gone, or `full` when the link ended first (a peer that does not read must not
// hold a sender past the end). A thread that waits is counted, so that the reader does not wait
// for a session loop that waits here itself.
tavrik_base::TrySend queue_frame(const tavrik_base::Sender<Outgoing>& outgoing, LinkShared& shared, Outgoing& frame) {
  auto sent = outgoing.try_send(frame);
  if (sent != tavrik_base::TrySend::full) return sent;
  shared.senders_waiting.fetch_add(1);
  while (shared.alive.load()) {
    sent = outgoing.send_until(frame, std::chrono::steady_clock::now() + room_look);
    if (sent != tavrik_base::TrySend::full) break;
  }
  shared.senders_waiting.fetch_sub(1);
  return sent;
}

std::expected<void, NetError> queued_or_why(tavrik_base::TrySend sent) {
  switch (sent) {
    case tavrik_base::TrySend::queued: return {};
    case tavrik_base::TrySend::full: return std::unexpected(NetError::link_closed("the link is closed"));
    case tavrik_base::TrySend::disconnected: break;
  }
  return std::unexpected(NetError::link_closed("the writer thread has stopped"));
}

}  // namespace

std::expected<void, NetError> Link::send(Outgoing frame) {
  if (!shared_->alive.load()) return std::unexpected(NetError::link_closed("the link is closed"));
  return queued_or_why(queue_frame(outgoing_, *shared_, frame));
}

std::expected<void, NetError> Link::send_now(std::span<Outgoing> frames) {
  if (!shared_->alive.load()) return std::unexpected(NetError::link_closed("the link is closed"));
  switch (detail::write_at_once(*write_side_, frames)) {
    case detail::AtOnce::written: return {};
    // The write's failure was told as the link's end; the frames are lost with the connection.
    case detail::AtOnce::failed: return std::unexpected(NetError::link_closed("the link is closed"));
    case detail::AtOnce::queue: break;
  }
  for (auto& frame : frames) {
    if (auto queued = queued_or_why(queue_frame(outgoing_, *shared_, frame)); !queued) return queued;
  }
  return {};
}

bool Link::send_if_free(std::span<const Outgoing> frames) {
  if (!shared_->alive.load()) return false;
  return detail::write_at_once(*write_side_, frames, true) == detail::AtOnce::written;
}

std::expected<void, NetError> Link::send_control(const Control& message) {
  return send(Outgoing(tavrik_proto::wire::Channel::Control, message.kind(), 0, message.encode()));
}

std::expected<Offer, NetError> Link::try_send(Outgoing frame) {
  switch (outgoing_.try_send(frame)) {
    case tavrik_base::TrySend::queued: return Offer::Queued;
    case tavrik_base::TrySend::full: return Offer::Full;
    case tavrik_base::TrySend::disconnected: break;
  }
  return std::unexpected(NetError::link_closed("the writer thread has stopped"));
}

std::optional<LinkEvent> Link::next_event(Duration timeout) {
  std::lock_guard lock(events_mutex_);
  auto event = events_.recv_for(timeout);
  if (!event) return std::nullopt;
  return std::move(*event);
}

void Link::shutdown(ByeReason reason, std::string_view detail) {
  shutdown(reason, detail, std::chrono::steady_clock::now());
}

void Link::shutdown(ByeReason reason, std::string_view detail, std::chrono::steady_clock::time_point asked) {
  if (shut_down_.exchange(true)) return;
  Control bye = Control::Bye{reason, std::string(detail)};
  // Offered without waiting: on a full queue the Bye is lost, and the link ends all the same.
  outgoing_.try_send(Outgoing(tavrik_proto::wire::Channel::Control, bye.kind(), 0, bye.encode()));
  // Never later than now: an end is not given more than its farewell from the shutdown.
  const auto from = std::min(asked, std::chrono::steady_clock::now());
  shared_->shut_down_at.store(from.time_since_epoch().count());
  shared_->alive.store(false);
}

}  // namespace tavrik_net::link
