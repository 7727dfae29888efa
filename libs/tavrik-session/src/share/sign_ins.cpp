#include "sign_ins.hpp"

#include <algorithm>
#include <atomic>
#include <span>

#include <fmt/format.h>

#include "identify.hpp"
#include "tavrik-base/socket.hpp"
#include "tavrik-base/thread.hpp"

namespace tavrik_session::share {
namespace {

using Clock = std::chrono::steady_clock;
using tavrik_net::link::ByeReason;

// What a peer that signed in while another session runs is told: the busy answer of a host
// that serves one session at a time.
constexpr std::string_view busy_detail = "busy";
// How long a peer that signed in as the session before it was closing waits for that to finish.
// Closing (the input thread's last turn, capture stopped, the history line) takes a fraction of
// a second; a session that takes longer is treated as running.
constexpr auto session_closing = std::chrono::seconds(3);
constexpr std::string_view stopped_reason = "the share was stopped";
// Why a connection whose place a newcomer took was closed (the door's rule, admission.hpp).
constexpr std::string_view taken_reason =
    "closed to make room for another connection: too many were signing in at once";

// The connection as the secure handshake and the link's opening read it: while `watching` is
// set, every wait for the peer is cut into steps that look at the server's stop flag, so that a
// stop does not wait for a silent stranger's handshake deadline. Once the peer is known the
// waits pass straight through (the sign-in looks at the flag itself, and a session must end
// the ordinary way).
class StopWatchedReader final : public tavrik_net::transport::TransportReader {
 public:
  StopWatchedReader(std::unique_ptr<tavrik_net::transport::TransportReader> inner,
                    std::shared_ptr<const std::atomic<bool>> watching, std::shared_ptr<const std::atomic<bool>> stop,
                    Duration step, std::shared_ptr<Place> place)
      : inner_(std::move(inner)),
        watching_(std::move(watching)),
        stop_(std::move(stop)),
        step_(step),
        place_(std::move(place)) {
    place_->latch.opened(inner_.get());
  }
  ~StopWatchedReader() override { place_->latch.closing(); }
  StopWatchedReader(const StopWatchedReader&) = delete;
  StopWatchedReader& operator=(const StopWatchedReader&) = delete;

  std::expected<std::size_t, tavrik_net::NetError> recv(std::span<std::uint8_t> buffer, Duration timeout) override {
    if (!watching_->load()) return inner_->recv(buffer, timeout);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (stop_->load()) return std::unexpected(tavrik_net::NetError::link_closed(std::string(stopped_reason)));
      const auto now = Clock::now();
      const Duration left = deadline > now ? Duration(deadline - now) : Duration::zero();
      auto got = inner_->recv(buffer, std::min(left, step_));
      if (got || !got.error().is<tavrik_net::NetError::TimedOut>() || Clock::now() >= deadline) return got;
    }
  }
  std::optional<std::expected<std::size_t, tavrik_net::NetError>> try_recv(std::span<std::uint8_t> buffer) override {
    return inner_->try_recv(buffer);
  }
  void shutdown_both() override { inner_->shutdown_both(); }

 private:
  std::unique_ptr<tavrik_net::transport::TransportReader> inner_;
  std::shared_ptr<const std::atomic<bool>> watching_;
  std::shared_ptr<const std::atomic<bool>> stop_;  // the server's
  Duration step_;
  std::shared_ptr<Place> place_;  // whose latch may shut the connection down meanwhile
};

class StopWatchedTransport final : public tavrik_net::transport::Transport {
 public:
  StopWatchedTransport(std::unique_ptr<tavrik_net::transport::Transport> inner,
                       std::shared_ptr<const std::atomic<bool>> watching,
                       std::shared_ptr<const std::atomic<bool>> stop, Duration step, std::shared_ptr<Place> place)
      : inner_(std::move(inner)),
        watching_(std::move(watching)),
        stop_(std::move(stop)),
        step_(step),
        place_(std::move(place)) {}

  std::string_view name() const override { return inner_->name(); }
  tavrik_net::transport::TransportFacts facts() const override { return inner_->facts(); }
  std::string peer() const override { return inner_->peer(); }
  std::expected<tavrik_net::transport::Halves, tavrik_net::NetError> split() override {
    auto halves = inner_->split();
    if (halves) {
      halves->reader =
          std::make_unique<StopWatchedReader>(std::move(halves->reader), watching_, stop_, step_, place_);
    }
    return halves;
  }

 private:
  std::unique_ptr<tavrik_net::transport::Transport> inner_;
  std::shared_ptr<const std::atomic<bool>> watching_;
  std::shared_ptr<const std::atomic<bool>> stop_;
  Duration step_;
  std::shared_ptr<Place> place_;
};

// Where a connection counts, from its peer text ("203.0.113.4:50000", "[2001:db8::1]:50000") and
// how it came: a direct one against its source address (a text that is no address counts as
// itself), a relayed one against the relay it came through, apart from anybody connecting
// directly from the relay's machine. The route is this host's own knowledge, never the peer's word.
void place_source(Place& place, std::string_view peer, tavrik_net::transport::Route route) {
  place.relayed = route == tavrik_net::transport::Route::RelayServer;
  if (place.relayed) {
    place.source = fmt::format("relay {}", peer);
    place.where = std::string(peer);
    return;
  }
  auto address = tavrik_base::SocketAddress::parse(peer);
  place.source = address ? address->source() : std::string(peer);
  place.where = place.source;
}

// What the person at this computer is told, once, when the door is full.
std::string crowded_text(const DoorChoice& choice, const Place& newcomer, std::size_t held) {
  if (!choice.source_at_bound) {
    return fmt::format("{} connections are signing in at once, the most this computer takes; a newcomer takes the "
                       "place of one from where most of them come from, or is closed as it arrives",
                       held);
  }
  if (newcomer.relayed) {
    return fmt::format("{} connections through the relay at {} are signing in at once, the most it may bring; a "
                       "newcomer through it takes the place of the one of them that got least far",
                       held, newcomer.where);
  }
  return fmt::format("{} connections from {} are signing in at once, the most from one place; more from there are "
                     "closed as they arrive until some have finished",
                     held, newcomer.where);
}

}  // namespace

void Place::Latch::opened(tavrik_net::transport::TransportReader* reader) {
  std::lock_guard lock(mutex_);
  if (shut_) {
    reader->shutdown_both();
  } else {
    reader_ = reader;
  }
}

void Place::Latch::closing() {
  std::lock_guard lock(mutex_);
  reader_ = nullptr;
}

void Place::Latch::shut() {
  std::lock_guard lock(mutex_);
  shut_ = true;
  if (reader_) reader_->shutdown_both();
}

SignIns::SignIns(std::shared_ptr<const ServeGround> ground) : ground_(std::move(ground)) {}

bool SignIns::admit(Transport transport, const tavrik_base::Sender<SignedIn>& let_in) {
  auto place = std::make_shared<Place>();
  place->arrived = place->since = Clock::now();
  const std::string address = transport->peer();
  place_source(*place, address, transport->facts().route);
  bool seated = false;
  std::optional<std::string> crowded;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    seated = seat(place, crowded);
  }
  auto& shared = *ground_->shared;
  // Said once until the door is empty again, which strangers can make happen as often as they like.
  if (crowded) (void)ground_->events.send(ShareEvent::Info{std::move(*crowded), Unshown::connections});
  if (!seated) {
    transport.reset();  // closed before anything is read from it or said to it
    shared.counters.refused.fetch_add(1);
    return true;
  }

  auto body = [self = shared_from_this(), transport = std::move(transport), place, let_in]() mutable {
    self->run(std::move(transport), place, let_in);
  };
  if (auto started = tavrik_base::spawn_detached({"tavrik-sign-in", 0}, std::move(body)); !started) {
    // The connection went with the body.
    shared.counters.refused.fetch_add(1);
    const bool idle = release(*place).idle;
    (void)ground_->events.send(ShareEvent::Refused{address, started.error().text(), std::nullopt});
    if (idle) (void)ground_->events.send(ShareEvent::Waiting{});
  }
  return true;
}

bool SignIns::seat(const std::shared_ptr<Place>& place, std::optional<std::string>& crowded) {
  const auto& tuning = ground_->options.tuning;
  std::vector<Held> held;
  held.reserve(places_.size());
  for (const auto& p : places_) held.push_back(Held{p->source, p->stage, p->since, p->kept});
  auto choice = choose_place(held, Newcomer{place->source, place->relayed},
                             DoorBounds{tuning.sign_ins, tuning.sign_ins_per_source});
  if (choice.verdict == DoorChoice::Verdict::Room) {
    places_.push_back(place);
    return true;
  }
  if (!told_crowded_) {
    told_crowded_ = true;
    const auto from_source = static_cast<std::size_t>(
        std::count_if(places_.begin(), places_.end(), [&](const auto& p) { return p->source == place->source; }));
    crowded = crowded_text(choice, *place, choice.source_at_bound ? from_source : places_.size());
  }
  // Connections whose place was taken end within moments; while as many are still ending as
  // there are places (a burst faster than their threads run), nothing more is taken.
  if (choice.verdict != DoorChoice::Verdict::Take || leaving_ >= tuning.sign_ins) return false;
  auto& taken = places_[choice.place];
  taken->taken = true;
  taken->latch.shut();
  session_free_.notify_all();  // its sign-in may be waiting for the session slot
  ++leaving_;
  places_.erase(places_.begin() + static_cast<std::ptrdiff_t>(choice.place));
  places_.push_back(place);
  return true;
}

void SignIns::run(Transport transport, const std::shared_ptr<Place>& place, const tavrik_base::Sender<SignedIn>& let_in) {
  ServeContext ctx = ServeContext::on(*ground_);
  ctx.tell(ShareEvent::Connecting{transport->peer()});
  // The connection, and the link on it, are gone by the time its room is given back.
  std::optional<ShareEvent> told = serve(std::move(transport), place, let_in, ctx);
  const auto released = release(*place);
  if (told) {
    // Whatever the connection's end looked like from here, it was this.
    if (auto* refused = told->as<ShareEvent::Refused>(); refused && released.taken) {
      refused->reason = std::string(taken_reason);
    }
    ctx.tell(std::move(*told));
  }
  if (released.idle) ctx.tell(ShareEvent::Waiting{});
}

std::optional<ShareEvent> SignIns::serve(Transport transport, const std::shared_ptr<Place>& place,
                                         const tavrik_base::Sender<SignedIn>& let_in, ServeContext& ctx) {
  const std::string address = transport->peer();
  auto watching = std::make_shared<std::atomic<bool>>(true);
  ctx.busy = [this] { return busy(); };
  transport = std::make_unique<StopWatchedTransport>(
      std::move(transport), watching, std::shared_ptr<const std::atomic<bool>>(ctx.shared, &ctx.shared->stop),
      ctx.options.tuning.turn, place);

  // Every way out but a session handed over is a refusal. It is counted, and its room given
  // back, before it is told (by `run`): whoever hears of it finds both done.
  auto& refused = ctx.shared->counters.refused;
  std::optional<ShareEvent> told;
  const auto refuse = [&](Identified& peer, std::string_view bye, std::string reason) {
    peer.link->shutdown(ByeReason::Refused, bye);
    refused.fetch_add(1);
    told = ShareEvent::Refused{address, std::move(reason), peer.summary};
  };
  auto peer = identify(std::move(transport), address, ctx, place->arrived + ctx.options.handshake,
                       [&] { progressed(*place, Stage::Secured); });
  watching->store(false);
  if (peer) progressed(*place, Stage::Identified);
  if (!peer) {
    refused.fetch_add(1);
    told = ShareEvent::Refused{address, std::move(peer.error()), std::nullopt};
  } else if (auto grant = sign_in(*peer, ctx, place->arrived + ctx.options.sign_in); !grant) {
    refuse(*peer, grant.error(), grant.error());
  } else {
    SignedIn signed_in{std::move(*peer), *grant};
    switch (hand_over(*place, signed_in, let_in, place->arrived + ctx.options.sign_in)) {
      case SessionClaim::Granted: break;
      case SessionClaim::Busy:
        // Its password was right all the same.
        ctx.options.policy.clear_failures(signed_in.peer.summary.device_id);
        refuse(signed_in.peer, busy_detail, std::string(busy_reason));
        break;
      case SessionClaim::Closed: refuse(signed_in.peer, stopped_reason, std::string(stopped_reason)); break;
      case SessionClaim::Taken: refuse(signed_in.peer, taken_reason, std::string(taken_reason)); break;
    }
  }
  return told;
}

void SignIns::progressed(Place& place, Stage stage) {
  std::lock_guard lock(mutex_);
  place.stage = stage;
  place.since = Clock::now();
}

SignIns::Released SignIns::release(Place& place) {
  std::lock_guard lock(mutex_);
  Released released;
  released.taken = place.taken;
  if (place.taken) {
    --leaving_;
  } else {
    std::erase_if(places_, [&](const auto& p) { return p.get() == &place; });
  }
  if (places_.empty()) told_crowded_ = false;
  if (places_.empty() && leaving_ == 0) none_left_.notify_all();
  released.idle = places_.empty() && leaving_ == 0 && !session_ && !closed_;
  return released;
}

bool SignIns::wait_for_none(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return none_left_.wait_until(lock, deadline, [&] { return places_.empty() && leaving_ == 0; });
}

SessionClaim SignIns::hand_over(Place& place, SignedIn& peer, const tavrik_base::Sender<SignedIn>& let_in,
                                Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // A viewer that comes the moment the last one left is not told the host is busy: the session
  // whose link has ended is only closing, and the slot is free within moments.
  if (session_ && !session_running() && !closed_) {
    session_free_.wait_until(lock, std::min(deadline, Clock::now() + session_closing),
                             [&] { return !session_ || closed_ || place.taken; });
  }
  if (closed_) return SessionClaim::Closed;
  if (place.taken) return SessionClaim::Taken;
  if (session_) return SessionClaim::Busy;
  std::weak_ptr<tavrik_net::link::Link> link = peer.peer.link;
  // In the same step as the claim, so that once close() has returned every peer let in is in the
  // server's queue, where its last look finds it: none is dropped with the queue unanswered.
  // The queue is unbounded, so this never waits.
  if (let_in.try_send(peer) != tavrik_base::TrySend::queued) return SessionClaim::Closed;
  session_ = true;
  session_link_ = std::move(link);
  place.kept = true;
  return SessionClaim::Granted;
}

bool SignIns::session_running() const {
  if (!session_) return false;
  const auto link = session_link_.lock();
  return link && link->alive();
}

bool SignIns::busy() const {
  std::lock_guard lock(mutex_);
  return session_running();
}

bool SignIns::session_over(bool last) {
  std::lock_guard lock(mutex_);
  session_ = false;
  session_link_.reset();
  if (last) closed_ = true;
  session_free_.notify_all();
  return places_.empty() && leaving_ == 0 && !closed_;
}

void SignIns::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  session_free_.notify_all();
}

}  // namespace tavrik_session::share
