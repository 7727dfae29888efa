/*
 * Wraps a transport so that, once split, its reader breaks a long receive into slices of at most
 * `slice` and checks the cancel watch between them, failing with "cancelled" once it fires. The
 * outer transport only forwards name, facts and peer, and hands its watch to the reader at split;
 * the writer half passes through untouched. Clearing `armed` turns each later receive into one
 * plain call to the inner reader with the whole timeout.
 */
#include "interruptible.hpp"

#include <algorithm>
#include <chrono>

namespace tavrik_session::view {
namespace {

namespace transport = tavrik_net::transport;
using tavrik_net::NetError;
using Clock = std::chrono::steady_clock;

class InterruptibleReader final : public transport::TransportReader {
 public:
  InterruptibleReader(std::unique_ptr<transport::TransportReader> inner, CancelWatch watch, transport::Duration slice)
      : inner_(std::move(inner)), watch_(std::move(watch)), slice_(slice) {}

  // With the watch armed and, say, a 10 s timeout and a 250 ms slice, each pass waits up to 250 ms
  // and a time-out is retried only while more than one slice was left; the last pass waits just
  // what remains, so the total still stays at the timeout. Data or any other error returns at
  // once.
  std::expected<std::size_t, NetError> recv(std::span<std::uint8_t> buffer, transport::Duration timeout) override {
    if (!watch_.armed->load()) return inner_->recv(buffer, timeout);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Checked before every slice, so a cancel, or the dial's unwanted flag, is noticed within
      // one slice of being set.
      if (watch_.fired()) return std::unexpected(NetError::message("cancelled"));
      const auto left = std::max<transport::Duration>(deadline - Clock::now(), transport::Duration::zero());
      auto got = inner_->recv(buffer, std::min(left, slice_));
      if (got || !got.error().timed_out_kind() || left <= slice_) return got;
    }
  }
  // A non-blocking read never waits, so it needs no watch.
  std::optional<std::expected<std::size_t, NetError>> try_recv(std::span<std::uint8_t> buffer) override {
    return inner_->try_recv(buffer);
  }
  void shutdown_both() override { inner_->shutdown_both(); }

 private:
  std::unique_ptr<transport::TransportReader> inner_;
  CancelWatch watch_;
  transport::Duration slice_;
};

class Interruptible final : public transport::Transport {
 public:
  Interruptible(std::unique_ptr<transport::Transport> inner, CancelWatch watch, transport::Duration slice)
      : inner_(std::move(inner)), watch_(std::move(watch)), slice_(slice) {}

  std::string_view name() const override { return inner_->name(); }
  transport::TransportFacts facts() const override { return inner_->facts(); }
  std::string peer() const override { return inner_->peer(); }
  std::expected<transport::Halves, NetError> split() override {
    auto halves = inner_->split();
    if (!halves) return halves;
    // The watch moves into the reader, so only the first successful split carries it.
    halves->reader = std::make_unique<InterruptibleReader>(std::move(halves->reader), std::move(watch_), slice_);
    return halves;
  }

 private:
  std::unique_ptr<transport::Transport> inner_;
  CancelWatch watch_;
  transport::Duration slice_;
};

}  // namespace

std::unique_ptr<transport::Transport> interruptible(std::unique_ptr<transport::Transport> inner, CancelWatch watch,
                                                    transport::Duration slice) {
  return std::make_unique<Interruptible>(std::move(inner), std::move(watch), slice);
}

}  // namespace tavrik_session::view
