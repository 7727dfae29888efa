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

void release_held_input(const SessionLink& session, Duration wait) {
  const auto deadline = Clock::now() + wait;
  const auto target = session.releases->written() + 1;
  auto release = [] {
    return std::move(*tavrik_proto::session::frame_input(
        tavrik_pal::input::InputMessage{tavrik_pal::input::InputMessage::ReleaseAll{}}));
  };
  if (offer(*session.link, release, deadline)) (void)session.releases->wait_written(target, deadline);
}

void say_goodbye(link::Link& link, link::ByeReason reason, std::string_view text, Duration wait) {
  const link::Control bye = link::Control::Bye{reason, std::string(text)};
  auto frame = [&] { return Outgoing(tavrik_proto::wire::Channel::Control, bye.kind(), 0, bye.encode()); };
  // Queued here, the goodbye is written before the link closes. The shutdown then offers a
  // second one, which the other machine never reads: it stops at the first.
  (void)offer(link, frame, Clock::now() + wait);
  link.shutdown(reason, text);
}

}  // namespace tavrik_session::view
