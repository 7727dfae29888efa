#pragma once
// A session peer played by hand over a transport's halves, for driving a link through exactly
// the bytes a test wants, and reading back exactly what the link wrote.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"
#include "tavrik-base/bytes.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-proto/frame_reader.hpp"
#include "tavrik-proto/handshake.hpp"

namespace tavrik_net::testing {

namespace proto = tavrik_proto;

inline tavrik_crypto::identity::DeviceId device(std::uint8_t b) {
  tavrik_crypto::identity::DeviceId id;
  id.bytes.fill(b);
  return id;
}

class ScriptedPeer {
 public:
  explicit ScriptedPeer(transport::Halves halves) : reader_(std::move(halves.reader)), writer_(std::move(halves.writer)) {}

  void send_raw(std::span<const std::uint8_t> bytes) { (void)writer_->send(bytes); }

  static std::vector<std::uint8_t> preamble(std::uint16_t version = 1, std::string_view magic = "TVK1") {
    std::vector<std::uint8_t> out(magic.begin(), magic.end());
    tavrik_base::put_be16(out, version);
    out.push_back(0);
    out.push_back(0);
    return out;
  }
  static void append(std::vector<std::uint8_t>& out, proto::wire::Channel channel, std::uint8_t kind,
                     std::span<const std::uint8_t> payload, std::uint8_t flags = 0) {
    proto::wire::FrameHeader{channel, kind, flags, payload.size()}.write(out);
    out.insert(out.end(), payload.begin(), payload.end());
  }
  static void append(std::vector<std::uint8_t>& out, const link::Control& message) {
    append(out, proto::wire::Channel::Control, message.kind(), message.encode());
  }
  static link::Control hello(link::Role role, tavrik_crypto::identity::DeviceId id, std::uint32_t caps = 0xF9,
                             std::string name = "scripted") {
    return link::Control::Hello{id.bytes, std::move(name), role, caps};
  }

  // The next frame the link wrote (its preamble is skipped once); nothing on time-out or close.
  std::optional<proto::session::ReceivedFrame> next_frame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::uint8_t> block(65536);
    for (;;) {
      if (!preamble_seen_ && frames_.buffered() >= 8) {
        frames_.consume(8);
        preamble_seen_ = true;
      }
      if (preamble_seen_) {
        auto frame = frames_.next_frame();
        if (frame && *frame) return std::move(**frame);
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline || closed_) return std::nullopt;
      auto got = reader_->recv(block, deadline - now);
      if (got && *got == 0) closed_ = true;
      if (got) frames_.push_bytes(std::span(block).first(*got));
    }
  }
  // The next Control message of the given kind, skipping everything else.
  template <class Kind>
  std::optional<Kind> next_control(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto frame = next_frame(left);
      if (!frame) return std::nullopt;
      if (frame->header.channel != proto::wire::Channel::Control) continue;
      auto message = proto::control::decode_control(frame->header.kind, frame->payload);
      if (message && message->template is<Kind>()) return *message->template as<Kind>();
    }
  }
  bool closed() const { return closed_; }
  transport::TransportReader& reader() { return *reader_; }
  transport::TransportWriter& writer() { return *writer_; }

 private:
  std::unique_ptr<transport::TransportReader> reader_;
  std::unique_ptr<transport::TransportWriter> writer_;
  proto::session::FrameReader frames_;
  bool preamble_seen_ = false;
  bool closed_ = false;
};

// Keeps a peer talking, a Ping every 50 ms on `writer`, from construction until destruction (or
// until a send fails), so that the link never finds it silent however little it reads.
class Chatter {
 public:
  explicit Chatter(transport::TransportWriter& writer)
      : thread_([this, &writer] {
          for (std::uint64_t i = 0; !stop_.load(); ++i) {
            std::vector<std::uint8_t> bytes;
            ScriptedPeer::append(bytes, link::Control::Ping{i, 0});
            if (!writer.send(bytes)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a peer's pace, not a wait
          }
        }) {}
  Chatter(const Chatter&) = delete;
  Chatter& operator=(const Chatter&) = delete;
  ~Chatter() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tavrik_net::testing
