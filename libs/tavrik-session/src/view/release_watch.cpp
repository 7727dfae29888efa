/*
 * Wraps a secure transport so that its writer counts the release-all input frames it has finished
 * writing, letting a goodbye wait until a release has really gone out. Every write goes to the
 * inner writer first and, only when it succeeded, the same bytes are fed to a follower that skips
 * the preamble, gathers each frame header across writes, skips the payload and, at each frame's
 * end, adds one to the shared tally when the frame was a release. The tally is a counter under a
 * mutex with a condition variable for waiters.
 */
#include "release_watch.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "tavrik-proto/handshake.hpp"
#include "tavrik-proto/session.hpp"

namespace tavrik_session::view {
namespace {

namespace transport = tavrik_net::transport;
namespace wire = tavrik_proto::wire;
using tavrik_net::NetError;

// The kind byte of a release on the Input channel.
std::uint8_t release_kind() {
  // Built once from a real release frame, so the kind matched is the one the session framing gives
  // a release.
  static const std::uint8_t kind =
      tavrik_proto::session::frame_input(tavrik_pal::input::InputMessage{tavrik_pal::input::InputMessage::ReleaseAll{}})
          ->kind;
  return kind;
}

// Follows the plaintext a link writes: the preamble, then frames (header, then payload).
class FrameFollower {
 public:
  explicit FrameFollower(std::shared_ptr<ReleaseTally> tally) : tally_(std::move(tally)) {}

  // Writes may split anywhere: a header can straddle two writes and one write can end several
  // frames. A frame with an empty payload ends as soon as its header is complete, since the check
  // after each step then finds the header full and nothing owed.
  void feed(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (preamble_left_ != 0) {
        const auto n = std::min(preamble_left_, bytes.size());
        preamble_left_ -= n;
        bytes = bytes.subspan(n);
      } else if (header_have_ < header_.size()) {
        const auto n = std::min(header_.size() - header_have_, bytes.size());
        std::copy_n(bytes.begin(), n, header_.begin() + static_cast<std::ptrdiff_t>(header_have_));
        header_have_ += n;
        bytes = bytes.subspan(n);
        if (header_have_ == header_.size()) start_payload();
      } else {
        // The payload length is 64-bit; only the part inside this write is skipped, the rest is
        // owed to later writes.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size()));
        payload_left_ -= n;
        bytes = bytes.subspan(n);
      }
      if (header_have_ == header_.size() && payload_left_ == 0) end_frame();
    }
  }

 private:
  void start_payload() {
    const auto header = wire::FrameHeader::parse(header_.data());
    payload_left_ = header.length;
    is_release_ = header.channel == wire::Channel::Input && header.kind == release_kind();
  }
  void end_frame() {
    // Counted only when the whole frame has been written, not when its header has.
    if (is_release_) tally_->note_written();
    header_have_ = 0;
    is_release_ = false;
  }

  std::shared_ptr<ReleaseTally> tally_;
  std::size_t preamble_left_ = tavrik_proto::session::kPreambleSize;
  std::array<std::uint8_t, wire::kHeaderSize> header_{};
  std::size_t header_have_ = 0;
  std::uint64_t payload_left_ = 0;
  bool is_release_ = false;
};

class WatchedWriter final : public transport::TransportWriter {
 public:
  WatchedWriter(std::unique_ptr<transport::TransportWriter> inner, std::shared_ptr<ReleaseTally> tally)
      : inner_(std::move(inner)), follower_(std::move(tally)) {}

  // Fed only after a successful send, so a failed write never counts a release as written.
  std::expected<void, NetError> send(std::span<const std::uint8_t> bytes) override {
    auto sent = inner_->send(bytes);
    if (sent) follower_.feed(bytes);
    return sent;
  }
  std::expected<void, NetError> send_parts(std::span<const std::span<const std::uint8_t>> parts) override {
    auto sent = inner_->send_parts(parts);
    if (sent) {
      for (auto part : parts) follower_.feed(part);
    }
    return sent;
  }
  void close() override { inner_->close(); }
  std::expected<void, tavrik_net::NetError> set_stall_limit(transport::Duration limit) override {
    return inner_->set_stall_limit(limit);
  }
  bool sends_at_once() const override { return inner_->sends_at_once(); }

 private:
  std::unique_ptr<transport::TransportWriter> inner_;
  FrameFollower follower_;
};

class Watched final : public transport::Transport {
 public:
  Watched(tavrik_net::secure::SecureTransport inner, std::shared_ptr<ReleaseTally> tally)
      : inner_(std::move(inner)), tally_(std::move(tally)) {}

  std::string_view name() const override { return inner_.name(); }
  transport::TransportFacts facts() const override { return inner_.facts(); }
  std::string peer() const override { return inner_.peer(); }
  std::expected<transport::Halves, NetError> split() override {
    auto halves = inner_.split();
    if (!halves) return halves;
    // The tally moves into the writer, so only the first successful split counts releases.
    halves->writer = std::make_unique<WatchedWriter>(std::move(halves->writer), std::move(tally_));
    return halves;
  }

 private:
  tavrik_net::secure::SecureTransport inner_;
  std::shared_ptr<ReleaseTally> tally_;
};

}  // namespace

void ReleaseTally::note_written() {
  {
    std::lock_guard lock(mutex_);
    ++written_;
  }
  // Notified after the lock is dropped, so a woken waiter does not block on it at once.
  changed_.notify_all();
}

std::uint64_t ReleaseTally::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

bool ReleaseTally::wait_written(std::uint64_t count, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  // Counts only grow, so a caller asks for one more than it saw before queueing; false means the
  // deadline came first.
  return changed_.wait_until(lock, deadline, [&] { return written_ >= count; });
}

std::unique_ptr<transport::Transport> watch_releases(tavrik_net::secure::SecureTransport transport,
                                                     std::shared_ptr<ReleaseTally> tally) {
  return std::make_unique<Watched>(std::move(transport), std::move(tally));
}

}  // namespace tavrik_session::view
