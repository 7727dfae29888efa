#include "farewell.hpp"

#include <algorithm>
#include <thread>

#include "tavrik-proto/session.hpp"

namespace tavrik_session::view {
namespace {

namespace link = tavrik_net::link;
using Clock = std::chrono::steady_clock;
using link::Outgoing;

// How often a full queue is looked at again.
constexpr auto retry_every = std::chrono::milliseconds(2);

// Offers the frame until it is queued, the link has stopped, or the deadline passes.
bool offer(link::Link& link, auto make_frame, Clock::time_point deadline) {
  for (;;) {
    if (!link.alive()) return false;
    auto offered = link.try_send(make_frame());
    if (!offered) return false;
    if (*offered == link::Offer::Queued) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(retry_every);
  }
}

}  // namespace

TimePoint EndBound::within(Duration wait) const { return std::min(Clock::now() + wait, until); }

EndBound end_bound(TimePoint asked, Duration farewell) {
  // The first third of the farewell for the confirmations, the rest for the goodbye, unless the
  // confirmations are on course to be in within it: then up to its last sixth. On a slow path the
  // goodbye goes behind the batch the writer has under way and reaches the host behind everything
  // already in the sockets: on 5 Mbit/s with 64 KB socket buffers that took 0.55 to 0.9 s, and a
  // host that had not read it when the farewell ran out saw the connection reset. Once the last
  // confirmation has come, little is left in the sockets for the goodbye to follow.
  return {asked, asked + farewell / 3, asked + farewell - farewell / 6, asked + farewell};
}

bool EndBound::waits_for_confirmations(TimePoint now, const Pace& pace) const {
  if (now < confirmations_until) return true;
  if (now >= confirmations_most) return false;
  if (pace.owed_now == 0) return true;
  if (pace.owed_now >= pace.owed_then || now <= pace.began) return false;
  // At the pace so far, the rest takes owed_now / (confirmed / elapsed).
  const double elapsed = std::chrono::duration<double>(now - pace.began).count();
  const double confirmed = static_cast<double>(pace.owed_then - pace.owed_now + pace.step);
  const double rest = static_cast<double>(pace.owed_now) * elapsed / confirmed;
  return now + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(rest)) <= until;
}

void release_held_input(const SessionLink& session, TimePoint deadline) {
  const auto target = session.releases->written() + 1;
  auto release = [] {
    return std::move(*tavrik_proto::session::frame_input(
        tavrik_pal::input::InputMessage{tavrik_pal::input::InputMessage::ReleaseAll{}}));
  };
  if (offer(*session.link, release, deadline)) (void)session.releases->wait_written(target, deadline);
}

void say_goodbye(link::Link& link, link::ByeReason reason, std::string_view text, TimePoint room_until,
                 TimePoint asked) {
  const link::Control bye = link::Control::Bye{reason, std::string(text)};
  auto frame = [&] { return Outgoing(tavrik_proto::wire::Channel::Control, bye.kind(), 0, bye.encode()); };
  // Queued here, the goodbye is written before the link closes. The shutdown then offers a
  // second one, which the other machine never reads: it stops at the first.
  (void)offer(link, frame, room_until);
  link.shutdown(reason, text, asked);
}

void say_goodbye(link::Link& link, link::ByeReason reason, std::string_view text, Duration wait) {
  const auto now = Clock::now();
  say_goodbye(link, reason, text, now + wait, now);
}

}  // namespace tavrik_session::view
