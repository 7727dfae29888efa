// Taking one connection from what the dial threads report, and the sentence for a failed dial.

#include <fmt/format.h>

#include "dial.hpp"
#include "tavrik-base/text.hpp"

namespace tavrik_session::view {

namespace {

using Clock = std::chrono::steady_clock;

// Sent as a failed attempt, so a dial whose thread could not start ends like one that could not
// connect.
std::string thread_refused(std::string_view error) {
  return fmt::format("the dial could not be started: {}", error);
}

// With a target: every attempt that was made. Without: the direct error put in plain words.
std::string failure_text(const ViewOptions& options, const std::optional<std::string>& direct_error,
                         const std::vector<std::string>& relay_failures) {
  // With a target, a direct error "timed out" and a relay failure "R: refused" give "could not
  // reach that machine. Tried directly: timed out; through R: refused." With neither attempt made,
  // it says no address and no relay was configured.
  if (options.target) {
    std::vector<std::string> attempts;
    if (direct_error) attempts.push_back("directly: " + *direct_error);
    for (const auto& failure : relay_failures) attempts.push_back("through " + failure);
    const std::string tried = attempts.empty() ? std::string("there was no address and no relay configured")
                                               : fmt::format("{}", fmt::join(attempts, "; "));
    // The last attempt's text may end a sentence of its own; one full stop is enough.
    return fmt::format("could not reach that machine. Tried {}{}", tried, tried.ends_with('.') ? "" : ".");
  }
  // Without a target the error is matched case-insensitively: "refus" first, then time-outs, then
  // failed name lookups; anything else is quoted as it came, after the address.
  const std::string error = direct_error.value_or("no address was given");
  const std::string lower = tavrik_base::ascii_lower(error);
  const auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  const std::string& address = options.address;
  if (has("refus")) {
    return fmt::format("{} answered but nothing is sharing a screen there.\nCheck that the other machine has started "
                       "sharing, and that the port matches.",
                       address);
  }
  if (has("timed out") || has("timeout")) {
    return fmt::format(
        "{} did not answer.\nCheck the address, and check that a firewall is not blocking the connection.", address);
  }
  if (has("resolve") || has("not known") || has("lookup")) {
    return fmt::format("{} is not a name this machine can look up.\nAn address looks like 192.168.1.50:7707.", address);
  }
  return fmt::format("could not connect to {}: {}", address, error);
}

// `direct` marks a connection from the direct dial; only then does reach leave the unwanted flag
// clear.
struct Taken {
  Reached connection;
  bool direct = false;
};

// Waits for the arrivals until one connection is to be used, or none will come.
std::expected<Taken, Failure> take(const ViewOptions& options, const Outbox& outbox,
                                   const std::atomic<bool>& cancelled, bool direct,
                                   tavrik_base::Receiver<Arrived>& arrivals) {
  std::optional<std::string> direct_error;
  std::vector<std::string> relay_failures;
  TransportBox pending;  // a relayed connection waiting for the direct one
  Clock::time_point pending_until;
  for (;;) {
    if (cancelled.load()) return std::unexpected(Failure{"cancelled", true});
    auto wait = options.tuning.turn;
    if (pending) {
      const auto left = pending_until - Clock::now();
      // A relayed connection held back gets `direct_grace` for the direct one to arrive; once that
      // runs out the loop ends and the relayed one is taken.
      if (left <= Duration::zero()) break;
      wait = std::min<Duration>(wait, left);
    }
    // Waits at most one turn, so a cancel is seen within a turn even when nothing arrives; a
    // time-out just loops.
    auto arrived = arrivals.recv_for(wait);
    if (!arrived) {
      // Disconnected means every dial thread is done and has dropped its sender.
      if (arrived.error() == tavrik_base::RecvError::disconnected) break;
      continue;
    }
    if (auto* d = arrived->as<Arrived::Direct>()) {
      // A direct connection that succeeded wins at once, even over a relayed one held back.
      if (d->outcome) return Taken{std::move(*d->outcome), true};
      direct_error = std::move(d->outcome.error());
      // A failed direct dial gives way to a relayed connection already held.
      if (pending) return Taken{std::move(pending)};
    } else if (const auto* t = arrived->as<Arrived::TryingRelay>()) {
      outbox.send(ViewEvent::TryingRelay{t->relay});
    } else if (auto* r = arrived->as<Arrived::Relayed>()) {
      // Taken at once when no direct dial runs or it has already failed; otherwise it waits for
      // the grace.
      if (!direct || direct_error) return Taken{std::move(r->transport)};
      pending = std::move(r->transport);
      pending_until = Clock::now() + options.tuning.direct_grace;
    } else if (auto* f = arrived->as<Arrived::RelayFailures>()) {
      relay_failures = std::move(f->failures);
      // All relays failed and no direct dial is left to wait for; with one still running the loop
      // goes on until it reports or the channel closes.
      if (!direct || direct_error) break;
    }
  }
  // The grace ran out or the channel closed while a relayed connection was held.
  if (pending) return Taken{std::move(pending)};
  return std::unexpected(Failure{failure_text(options, direct_error, relay_failures)});
}

}  // namespace

std::expected<Reached, Failure> reach(const ViewOptions& options, const Outbox& outbox,
                                      const std::shared_ptr<const std::atomic<bool>>& cancelled) {
  auto [sender, arrivals] = tavrik_base::unbounded_channel<Arrived>();
  // A direct dial runs only for an address that is not blank once trimmed.
  const bool direct = !tavrik_base::trim(options.address).empty();
  // Set once another connection was taken: a handshake the direct dial still runs gives up.
  auto unwanted = std::make_shared<std::atomic<bool>>(false);
  if (direct) {
    std::optional<HandshakeFirst> handshake;
    // Only a remembered address has its handshake run on the dial thread, watched by both the
    // owner's cancel and the unwanted flag.
    if (options.address_remembered) handshake = HandshakeFirst{handshake_settings(options), {cancelled, unwanted}};
    // The thread's body holds copies of everything it uses, not the options.
    auto body = [sender, address = options.address, timeout = options.connect_timeout, dialer = options.tuning.direct,
                 handshake] { dial_direct(sender, address, timeout, dialer, handshake); };
    if (auto refused = start_dial("tavrik-dial-direct", std::move(body))) {
      sender.send(Arrived::Direct{std::unexpected(thread_refused(*refused))});
    }
  }
  if (options.target && !options.relays.empty()) {
    auto body = [sender, relays = options.relays, timeout = options.connect_timeout,
                 answer_wait = options.tuning.relay_answer, target = *options.target, dialer = options.tuning.relay] {
      dial_relays(sender, relays, timeout, answer_wait, target, dialer);
    };
    if (auto refused = start_dial("tavrik-dial-relay", std::move(body))) {
      sender.send(Arrived::RelayFailures{{thread_refused(*refused)}});
    }
  }
  // Dropping this sender leaves the threads' copies as the only ones, so the channel's closing
  // tells take that both dials are done.
  sender = {};  // the channel closes when both threads are done

  auto taken = take(options, outbox, *cancelled, direct, arrivals);
  // Set on failure and whenever a relayed connection was taken, so a direct handshake still
  // running gives up; a taken direct connection leaves it clear.
  if (!taken || !taken->direct) unwanted->store(true);
  if (!taken) return std::unexpected(std::move(taken.error()));
  return std::move(taken->connection);
}

}  // namespace tavrik_session::view
