// Opening a link: the transport checks, the preamble, the Hello/Ready exchange and the start of
// the two threads.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "tavrik-base/bytes.hpp"
#include "tavrik-base/thread.hpp"
#include "tavrik-crypto/random.hpp"
#include "threads.hpp"

namespace tavrik_net::link {
namespace {

namespace control = tavrik_proto::control;
namespace session = tavrik_proto::session;
namespace wire = tavrik_proto::wire;
using Stage = session::Handshake::Stage;
using Clock = std::chrono::steady_clock;

// One receive during the handshake reads at most this many bytes; whatever arrives past the
// handshake's last frame stays in the frame reader and is handed on to the reader thread through
// take_frames.
constexpr std::size_t read_block = 65536;

NetError malformed(std::string_view what, std::string detail) {
  return NetError::protocol(wire::ProtoError::malformed(what, std::move(detail)));
}

// Writes a Control-channel header (kind, 0, payload length) followed by the payload, so the
// preamble and the Hello can go out in a single send.
void append_frame(std::vector<std::uint8_t>& out, const Control& message) {
  auto payload = message.encode();
  wire::FrameHeader{wire::Channel::Control, message.kind(), 0, payload.size()}.write(out);
  out.insert(out.end(), payload.begin(), payload.end());
}

// Control and Unknown messages are described from their content; every other alternative is named
// by its position in Incoming's variant, so this table's order has to follow the order of those
// alternatives.
std::string describe(const Incoming& message) {
  if (const auto* c = message.as<Incoming::Control>()) return c->message.describe();
  if (const auto* u = message.as<Incoming::Unknown>()) {
    return fmt::format("Unknown {{ channel: {}, kind: {} }}", u->channel.text(), u->kind);
  }
  constexpr std::array<const char*, 8> names = {"Control", "Input", "Video", "Tunnel",
                                                "Clipboard", "Files", "Other", "Unknown"};
  return names[message.value.index()];
}

// The Hello/Ready exchange over the split transport; on success the frame reader holds whatever
// the peer sent after the handshake's last frame.
class Opening {
 public:
  // Holds references only: the options, both transport halves and the proven peer must outlive the
  // Opening, as the locals of Link::open do.
  Opening(const LinkOptions& options, transport::TransportReader& reader, transport::TransportWriter& writer,
          const std::optional<tavrik_crypto::identity::DeviceId>& proven_peer)
      : options_(options), reader_(reader), writer_(writer), proven_peer_(proven_peer) {
    state_.own = Control::Hello{options.device_id.bytes, options.name, options.role, options.capabilities};
    state_.session_id = options.session_id;
  }

  // Sends the preamble and own Hello, then reads and advances the stages until Done, all against
  // one deadline; on success it builds Established and, on the host, answers with Ready.
  std::expected<Established, NetError> run() {
    // Both roles write first, without waiting for the peer.
    std::vector<std::uint8_t> first;
    session::write_preamble(first);
    append_frame(first, state_.own);
    if (auto sent = writer_.send(first); !sent) return std::unexpected(std::move(sent.error()));

    // The deadline covers the whole exchange, not each receive: several short reads still end at
    // handshake_timeout in total.
    auto deadline = Clock::now() + options_.handshake_timeout;
    std::vector<std::uint8_t> block(read_block);
    while (state_.stage != Stage::Done) {
      // One clock reading decides both whether time is left and how much (a zero time-out
      // must never reach the socket).
      auto now = Clock::now();
      if (now >= deadline) return std::unexpected(NetError::timed_out());
      // A timed-out receive only loops back, where the deadline check turns it into timed_out once
      // the time is used up.
      auto got = reader_.recv(block, deadline - now);
      if (!got) {
        if (got.error().is<NetError::TimedOut>()) continue;
        return std::unexpected(std::move(got.error()));
      }
      // Zero bytes read means the peer closed its half before the handshake finished.
      if (*got == 0) return std::unexpected(NetError::link_closed("the peer closed during the handshake"));
      state_.reader.push_bytes(std::span(block).first(*got));
      // One block can carry the preamble, the Hello and the Ready together, so advance may pass
      // through several stages per receive.
      if (auto advanced = advance(); !advanced) return std::unexpected(std::move(advanced.error()));
    }

    Established established;
    established.peer_name = state_.peer->name;
    established.peer_device_id = state_.peer->device_id;
    established.peer_capabilities = state_.peer->capabilities;
    established.peer_role = state_.peer->role;
    established.session_id = state_.session_id;
    // The session's capabilities are what both sides offered: own 0b0111 and peer 0b0101 give
    // 0b0101.
    established.capabilities = options_.capabilities & state_.peer->capabilities;
    established.version = *state_.version;
    // A Hello that claims another machine than the proven key is not refused here: the session's
    // owner says so to the peer in a Bye, which a refusal inside the opening could not.
    if (proven_peer_) established.proven_device_id = proven_peer_->bytes;

    // The host is Done as soon as the peer's Hello arrives, so it grants here; the client instead
    // waits for this Ready in WaitingForReady.
    if (options_.role == Role::Host) {
      std::vector<std::uint8_t> ready;
      append_frame(ready, Control::Ready{state_.session_id, established.capabilities});
      if (auto sent = writer_.send(ready); !sent) return std::unexpected(std::move(sent.error()));
    }
    return established;
  }

  // Callable only on an rvalue and only after run, since it moves the frame reader out of the
  // handshake state.
  session::FrameReader take_frames() && { return std::move(state_.reader); }

 private:
  // Runs the stages as long as they make progress.
  std::expected<void, NetError> advance() {
    // Each stage either returns (more bytes needed, an error, or Done) or sets the next stage and
    // breaks to run the loop again.
    for (;;) {
      switch (state_.stage) {
        case Stage::WaitingForPreamble: {
          auto bytes = state_.reader.unconsumed();
          if (bytes.size() < session::kPreambleSize) return {};
          if (!std::equal(session::kPreambleMagic.begin(), session::kPreambleMagic.end(), bytes.begin())) {
            // The error reports the first four bytes, read big-endian.
            return std::unexpected(NetError::protocol(wire::ProtoError::bad_magic(tavrik_base::load_be32(bytes.data()))));
          }
          // Any version but 0 is accepted; the session then speaks version 1. Bytes 6-7 are not looked at.
          if (tavrik_base::load_be16(bytes.data() + 4) == 0) {
            return std::unexpected(
                NetError::protocol(wire::ProtoError::version_mismatch(0, session::kProtocolVersion)));
          }
          state_.version = session::kProtocolVersion;
          // The preamble is consumed only after both checks pass, so the following Hello is read
          // from the first byte after it.
          state_.reader.consume(session::kPreambleSize);
          state_.stage = Stage::WaitingForHello;
          break;
        }
        case Stage::WaitingForHello: {
          auto message = next_message();
          if (!message) return std::unexpected(std::move(message.error()));
          // No complete frame yet: return and wait for the next receive.
          if (!*message) return {};
          const auto* c = (*message)->as<Incoming::Control>();
          const auto* hello = c ? c->message.as<Control::Hello>() : nullptr;
          if (!hello) return std::unexpected(malformed("handshake", "expected Hello, got " + describe(**message)));
          // Two hosts or two clients cannot pair, and a Hello carrying this machine's own device
          // id is refused as well.
          if (hello->role == options_.role) {
            return std::unexpected(
                malformed("role", fmt::format("both sides claim to be the {}", control::name(hello->role))));
          }
          if (hello->device_id == options_.device_id.bytes) {
            return std::unexpected(malformed("device id", "the peer presented this machine's own identifier"));
          }
          state_.peer = *hello;
          state_.stage = options_.role == Role::Host ? Stage::Done : Stage::WaitingForReady;
          break;
        }
        case Stage::WaitingForReady: {
          auto message = next_message();
          if (!message) return std::unexpected(std::move(message.error()));
          if (!*message) return {};
          const auto* c = (*message)->as<Incoming::Control>();
          // A Bye where the Ready was expected is reported with the host's reason and detail.
          if (const auto* bye = c ? c->message.as<Control::Bye>() : nullptr) {
            return std::unexpected(
                malformed("handshake", fmt::format("host refused: {}, {}", control::name(bye->reason), bye->detail)));
          }
          const auto* ready = c ? c->message.as<Control::Ready>() : nullptr;
          if (!ready) return std::unexpected(malformed("handshake", "expected Ready, got " + describe(**message)));
          std::uint32_t offered = options_.capabilities & state_.peer->capabilities;
          // Ready may grant fewer bits than were offered, but not more: offered 0b0101 and granted
          // 0b0111 leave extra 0b0010, which is refused.
          if (std::uint32_t extra = ready->capabilities & ~offered) {
            return std::unexpected(
                malformed("capabilities", fmt::format("host granted {:#x}, which neither side offered", extra)));
          }
          // The client adopts the session id the host chose, in place of its own.
          state_.session_id = ready->session_id;
          state_.stage = Stage::Done;
          break;
        }
        case Stage::Done:
          return {};
      }
    }
  }

  // The next handshake-phase frame, decoded; nothing while more bytes are needed.
  std::expected<std::optional<Incoming>, NetError> next_message() {
    // Protocol errors from framing and from decoding are both wrapped as NetError::protocol.
    auto frame = state_.next_handshake_frame();
    if (!frame) return std::unexpected(NetError::protocol(std::move(frame.error())));
    if (!*frame) return std::nullopt;
    auto decoded = session::decode(std::move(**frame));
    if (!decoded) return std::unexpected(NetError::protocol(std::move(decoded.error())));
    return std::optional<Incoming>(std::move(*decoded));
  }

  const LinkOptions& options_;
  transport::TransportReader& reader_;
  transport::TransportWriter& writer_;
  const std::optional<tavrik_crypto::identity::DeviceId>& proven_peer_;
  session::Handshake state_;
};

}  // namespace

// Uses eight random bytes read big-endian; when random_bytes fails, the nanosecond wall clock (at
// least 1) XOR the process id is used instead.
std::uint64_t new_session_id() {
  std::array<std::uint8_t, 8> bytes{};
  if (tavrik_crypto::random_bytes(bytes)) return tavrik_base::load_be64(bytes.data());
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::uint64_t clock = ns > 0 ? static_cast<std::uint64_t>(ns) : 1;
  return clock ^ static_cast<std::uint64_t>(::getpid());
}

std::expected<std::shared_ptr<Link>, NetError> Link::open(secure::SecureTransport transport,
                                                          const LinkOptions& options) {
  // Boxed as a generic transport, so the dynamic_cast in the other overload still finds it and
  // takes the proven peer id.
  return open(std::make_unique<secure::SecureTransport>(std::move(transport)), options);
}

std::expected<std::shared_ptr<Link>, NetError> Link::open(std::unique_ptr<transport::Transport> transport,
                                                          const LinkOptions& options) {
  auto facts = transport->facts();
  std::string_view name = transport->name();
  // The framing relies on bytes arriving complete and in order, so any other transport is refused
  // before anything is sent.
  if (!facts.reliable_ordered) {
    return std::unexpected(NetError::failed(
        "use this transport", fmt::format("{} does not provide a reliable ordered stream, which the framing requires", name)));
  }
  if (!facts.encrypted && !options.allow_cleartext) {
    return std::unexpected(NetError::failed(
        "start a session", fmt::format("the {} transport is not encrypted and nothing above it encrypts yet; a caller "
                                       "must opt in explicitly before a desktop is carried in the clear",
                                       name)));
  }

  std::string peer = transport->peer();
  std::optional<tavrik_crypto::identity::DeviceId> proven_peer;
  // Only a SecureTransport supplies a proven peer id; every other transport leaves it empty.
  if (auto* secured = dynamic_cast<secure::SecureTransport*>(transport.get())) proven_peer = secured->peer_id();

  // After the split the halves own the connection, so the transport is released before the split
  // result is checked.
  auto halves = transport->split();
  transport.reset();
  if (!halves) return std::unexpected(std::move(halves.error()));
  // A peer that stops reading must not hold a write (and with it the session) forever.
  if (auto bounded = halves->writer->set_stall_limit(options.idle_timeout); !bounded) {
    halves->writer->close();
    return std::unexpected(std::move(bounded.error()));
  }

  // The handshake runs on the calling thread, before any link thread exists.
  Opening opening(options, *halves->reader, *halves->writer, proven_peer);
  auto established = opening.run();
  if (!established) {
    // No Bye during the handshake: the peer sees this direction end.
    halves->writer->close();
    return std::unexpected(std::move(established.error()));
  }

  std::shared_ptr<Link> link(new Link());
  link->established_ = std::move(*established);
  link->peer_id_ = proven_peer;
  link->peer_ = std::move(peer);
  link->transport_name_ = name;
  link->route_ = facts.route;
  link->encrypted_ = facts.encrypted;
  // The farewell is never longer than the idle timeout: farewell 5 s with idle 3 s gives 3 s.
  link->farewell_ = std::min(options.farewell, options.idle_timeout);
  link->shared_ = std::make_shared<LinkShared>();
  // Incoming events pass through IncomingRule, which shares shared_ with the link and the threads.
  auto [outgoing_tx, outgoing_rx] = tavrik_base::bounded_channel<Outgoing>(queue_frames);
  auto [events_tx, events_rx] =
      tavrik_base::ruled_channel<LinkEvent>(std::make_unique<detail::IncomingRule>(link->shared_));
  // Nothing is ever sent on this channel; the reader learns that the writer finished when this
  // sender is dropped and its receive reports disconnected.
  auto [writer_done_tx, writer_done_rx] = tavrik_base::bounded_channel<std::monostate>(1);
  link->outgoing_ = outgoing_tx;
  link->events_ = std::move(events_rx);

  // The reader gets the bytes left over from the handshake, its own sender of events, and a sender
  // on the outgoing queue so it can answer Ping with Pong.
  auto reader_state = std::make_shared<detail::ReaderState>(detail::ReaderState{
      std::move(halves->reader), std::move(opening).take_frames(), events_tx, outgoing_tx, options.idle_timeout,
      link->farewell_, link->shared_, std::move(writer_done_rx)});
  link->write_side_ = std::make_shared<detail::WriteSide>(std::move(halves->writer), std::move(outgoing_rx),
                                                          std::move(events_tx), link->shared_);
  auto writer_state = std::make_shared<detail::WriterState>(
      detail::WriterState{link->write_side_, options.keepalive, link->shared_, std::move(writer_done_tx)});
  // Drops this function's copy of the outgoing sender, leaving the link's and the reader's as the
  // only ones.
  outgoing_tx = {};

  // Each closure holds a shared_ptr to its state, so the state lives as long as the thread, even
  // when the thread is detached.
  auto reader = tavrik_base::spawn_named("tavrik-link-reader", [reader_state] { detail::run_reader(*reader_state); });
  if (!reader) {
    // Closing the writer half ends the connection in this direction; the reader state is released
    // with this function's copies.
    link->write_side_->writer->close();
    return std::unexpected(NetError::failed("start the reader thread", reader.error().text()));
  }
  auto writer = tavrik_base::spawn_named("tavrik-link-writer", [writer_state] { detail::run_writer(*writer_state); });
  if (!writer) {
    // The reader sees `alive` clear within a quarter of a second and ends on its own.
    link->shared_->alive.store(false);
    // Detached because a joinable std::thread destroyed here would terminate the program.
    reader->detach();
    link->write_side_->writer->close();
    return std::unexpected(NetError::failed("start the writer thread", writer.error().text()));
  }
  // The thread handles are stored only once both have started, so the destructor joins or detaches
  // exactly these two.
  link->reader_ = std::move(*reader);
  link->writer_ = std::move(*writer);
  return link;
}

}  // namespace tavrik_net::link
