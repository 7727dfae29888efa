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
constexpr std::string_view stopped_reason = "the share was stopped";

// The connection as the secure handshake and the link's opening read it: while `watching` is
// set, every wait for the peer is cut into steps that look at the server's stop flag, so that a
// stop does not wait for a silent stranger's handshake deadline. Once the peer is known the
// waits pass straight through (the sign-in looks at the flag itself, and a session must end
// the ordinary way).
class StopWatchedReader final : public tavrik_net::transport::TransportReader {
 public:
  StopWatchedReader(std::unique_ptr<tavrik_net::transport::TransportReader> inner,
                    std::shared_ptr<const std::atomic<bool>> watching, std::shared_ptr<const std::atomic<bool>> stop,
                    Duration step)
      : inner_(std::move(inner)), watching_(std::move(watching)), stop_(std::move(stop)), step_(step) {}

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
};

class StopWatchedTransport final : public tavrik_net::transport::Transport {
 public:
  StopWatchedTransport(std::unique_ptr<tavrik_net::transport::Transport> inner,
                       std::shared_ptr<const std::atomic<bool>> watching,
                       std::shared_ptr<const std::atomic<bool>> stop, Duration step)
      : inner_(std::move(inner)), watching_(std::move(watching)), stop_(std::move(stop)), step_(step) {}

  std::string_view name() const override { return inner_->name(); }
  tavrik_net::transport::TransportFacts facts() const override { return inner_->facts(); }
  std::string peer() const override { return inner_->peer(); }
  std::expected<tavrik_net::transport::Halves, tavrik_net::NetError> split() override {
    auto halves = inner_->split();
    if (halves) halves->reader = std::make_unique<StopWatchedReader>(std::move(halves->reader), watching_, stop_, step_);
    return halves;
  }

 private:
  std::unique_ptr<tavrik_net::transport::Transport> inner_;
  std::shared_ptr<const std::atomic<bool>> watching_;
  std::shared_ptr<const std::atomic<bool>> stop_;
  Duration step_;
};

// The source a connection counts against, from its peer text ("203.0.113.4:50000",
// "[2001:db8::1]:50000"); a text that is no address counts as itself.
std::string source_of(std::string_view peer) {
  auto address = tavrik_base::SocketAddress::parse(peer);
  return address ? address->source() : std::string(peer);
}

}  // namespace

SignIns::SignIns(std::shared_ptr<const ServeGround> ground) : ground_(std::move(ground)) {}

bool SignIns::admit(Transport transport, const tavrik_base::Sender<SignedIn>& let_in) {
  const auto arrived = Clock::now();
  const std::string address = transport->peer();
  std::string source = source_of(address);
  const auto& tuning = ground_->options.tuning;
  bool admitted = false;
  std::optional<std::string> crowded;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    auto& from_source = per_source_[source];
    if (pending_ < tuning.sign_ins && from_source < tuning.sign_ins_per_source) {
      ++pending_;
      ++from_source;
      admitted = true;
    } else {
      if (!told_crowded_) {
        told_crowded_ = true;
        crowded = pending_ >= tuning.sign_ins
                      ? fmt::format("{} connections are signing in at once, the most this computer takes; more are "
                                    "closed as they arrive until some have finished",
                                    pending_)
                      : fmt::format("{} connections from {} are signing in at once, the most from one place; more "
                                    "from there are closed as they arrive until some have finished",
                                    from_source, source);
      }
      if (from_source == 0) per_source_.erase(source);
    }
  }
  auto& shared = *ground_->shared;
  if (!admitted) {
    transport.reset();  // closed before anything is read from it or said to it
    shared.counters.refused.fetch_add(1);
    if (crowded) (void)ground_->events.send(ShareEvent::Info{std::move(*crowded)});
    return true;
  }

  auto body = [self = shared_from_this(), transport = std::move(transport), arrived, source, let_in]() mutable {
    self->run(std::move(transport), arrived, source, let_in);
  };
  if (auto started = tavrik_base::spawn_detached({"tavrik-sign-in", 0}, std::move(body)); !started) {
    // The connection went with the body.
    shared.counters.refused.fetch_add(1);
    const bool idle = release(source);
    (void)ground_->events.send(ShareEvent::Refused{address, started.error().text(), std::nullopt});
    if (idle) (void)ground_->events.send(ShareEvent::Waiting{});
  }
  return true;
}

void SignIns::run(Transport transport, Clock::time_point arrived, const std::string& source,
                  const tavrik_base::Sender<SignedIn>& let_in) {
  ServeContext ctx = ServeContext::on(*ground_);
  ctx.tell(ShareEvent::Connecting{transport->peer()});
  // The connection, and the link on it, are gone by the time its room is given back.
  std::optional<ShareEvent> told = serve(std::move(transport), arrived, let_in, ctx);
  const bool idle = release(source);
  if (told) ctx.tell(std::move(*told));
  if (idle) ctx.tell(ShareEvent::Waiting{});
}

std::optional<ShareEvent> SignIns::serve(Transport transport, Clock::time_point arrived,
                                         const tavrik_base::Sender<SignedIn>& let_in, ServeContext& ctx) {
  const std::string address = transport->peer();
  auto watching = std::make_shared<std::atomic<bool>>(true);
  transport = std::make_unique<StopWatchedTransport>(
      std::move(transport), watching, std::shared_ptr<const std::atomic<bool>>(ctx.shared, &ctx.shared->stop),
      ctx.options.tuning.turn);

  // Every way out but a session handed over is a refusal. It is counted, and its room given
  // back, before it is told (by `run`): whoever hears of it finds both done.
  auto& refused = ctx.shared->counters.refused;
  std::optional<ShareEvent> told;
  const auto refuse = [&](Identified& peer, std::string_view bye, std::string reason) {
    peer.link->shutdown(ByeReason::Refused, bye);
    refused.fetch_add(1);
    told = ShareEvent::Refused{address, std::move(reason), peer.summary};
  };
  auto peer = identify(std::move(transport), address, ctx, arrived + ctx.options.handshake);
  watching->store(false);
  if (!peer) {
    refused.fetch_add(1);
    told = ShareEvent::Refused{address, std::move(peer.error()), std::nullopt};
  } else if (auto grant = sign_in(*peer, ctx, arrived + ctx.options.sign_in); !grant) {
    refuse(*peer, grant.error(), grant.error());
  } else {
    SignedIn signed_in{std::move(*peer), *grant};
    switch (hand_over(signed_in, let_in)) {
      case SessionClaim::Granted: break;
      case SessionClaim::Busy:
        // Its password was right all the same.
        ctx.options.policy.clear_failures(signed_in.peer.summary.device_id);
        refuse(signed_in.peer, busy_detail, std::string(busy_reason));
        break;
      case SessionClaim::Closed: refuse(signed_in.peer, stopped_reason, std::string(stopped_reason)); break;
    }
  }
  return told;
}

bool SignIns::release(const std::string& source) {
  std::lock_guard lock(mutex_);
  --pending_;
  if (auto it = per_source_.find(source); it != per_source_.end() && --it->second == 0) per_source_.erase(it);
  if (pending_ == 0) {
    told_crowded_ = false;
    none_left_.notify_all();
  }
  return pending_ == 0 && !session_ && !closed_;
}

bool SignIns::wait_for_none(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return none_left_.wait_until(lock, deadline, [&] { return pending_ == 0; });
}

SessionClaim SignIns::hand_over(SignedIn& peer, const tavrik_base::Sender<SignedIn>& let_in) {
  std::lock_guard lock(mutex_);
  if (closed_) return SessionClaim::Closed;
  if (session_) return SessionClaim::Busy;
  // In the same step as the claim, so that once close() has returned every peer let in is in the
  // server's queue, where its last look finds it: none is dropped with the queue unanswered.
  // The queue is unbounded, so this never waits.
  if (let_in.try_send(peer) != tavrik_base::TrySend::queued) return SessionClaim::Closed;
  session_ = true;
  return SessionClaim::Granted;
}

bool SignIns::session_over(bool last) {
  std::lock_guard lock(mutex_);
  session_ = false;
  if (last) closed_ = true;
  return pending_ == 0 && !closed_;
}

void SignIns::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace tavrik_session::share
