#pragma once
// A running session over an encrypted transport. `Link::open` exchanges the preamble and the
// Hello/Ready handshake, then starts two threads: "tavrik-link-reader" reads, decrypts, cuts and
// decodes frames and delivers them as events; "tavrik-link-writer" schedules and writes what the
// engine queues, and keeps the connection alive with pings. One link serves one session; it is
// shared by the session's threads, and dropping the last handle says goodbye and joins both.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "tavrik-base/alternatives.hpp"
#include "tavrik-base/channel.hpp"
#include "tavrik-crypto/identity.hpp"
#include "tavrik-net/error.hpp"
#include "tavrik-net/secure_transport.hpp"
#include "tavrik-net/transport.hpp"
#include "tavrik-proto/control.hpp"
#include "tavrik-proto/handshake.hpp"
#include "tavrik-proto/outgoing.hpp"
#include "tavrik-proto/session.hpp"

namespace tavrik_net::link {

using transport::Duration;
using tavrik_proto::control::ByeReason;
using tavrik_proto::control::Control;
using tavrik_proto::control::Role;
using tavrik_proto::scheduler::Outgoing;
using tavrik_proto::session::Established;
using tavrik_proto::session::Incoming;

// Capability bits announced in Hello. No bit has a meaning beyond being announced and compared.
inline constexpr std::uint32_t viewer_capabilities = 0xFB;
constexpr std::uint32_t host_capabilities(bool input_allowed) { return 0xF9u | (input_allowed ? 0x02u : 0u); }

// Outgoing frames that may wait for the writer; `send` blocks while this many wait.
inline constexpr std::size_t queue_frames = 64;

struct LinkOptions {
  std::string name;  // announced in Hello (cut to 128 bytes)
  tavrik_crypto::identity::DeviceId device_id;
  std::uint32_t capabilities = viewer_capabilities;
  Role role = Role::Client;
  Duration handshake_timeout = std::chrono::seconds(10);  // counted once the preamble and Hello are written
  Duration keepalive = std::chrono::seconds(10);          // writer silence after which a Ping goes out
  Duration idle_timeout = std::chrono::seconds(45);       // peer silence after which the link ends
  // Once the link has ended in order, what is still to be written (this side's goodbye among it)
  // gets this long, counted from the end (or from when the end was asked, see `Link::shutdown`);
  // past it the connection is shut down and the rest is dropped, so that a peer which does not
  // read cannot hold the end of a session.
  Duration farewell = std::chrono::milliseconds(1500);
  std::uint64_t session_id = 0;                           // announced by a host in Ready
  bool allow_cleartext = false;                           // accept a transport that is not encrypted
};

// A host's session id: 8 random bytes read big-endian; when the random source fails, the
// wall-clock nanoseconds since 1970 (1 if the clock is earlier) XOR the process id.
std::uint64_t new_session_id();

// Counters shared by a link and its threads, each read on its own (no consistent snapshot).
struct LinkStats {
  std::atomic<std::uint64_t> bytes_in{0};           // plaintext bytes received
  std::atomic<std::uint64_t> bytes_out{0};          // frame headers and payloads written
  std::atomic<std::uint64_t> frames_in{0};          // frames cut from the received stream
  std::atomic<std::uint64_t> frames_out{0};         // frames written
  std::atomic<std::uint64_t> dropped{0};            // frames the scheduler refused or discarded
  std::atomic<std::uint64_t> unknown{0};            // frames of a kind this build does not know
  std::atomic<std::uint64_t> rtt_micros{0};         // last round trip; 0 until the first Pong
  std::atomic<std::uint64_t> last_heard_micros{0};  // from the link's start to the last bytes received
};

struct LinkEvent : tavrik_base::Alternatives<LinkEvent> {
  // Every decoded frame except Ping, Pong and Bye (the reader handles them) and unknown kinds.
  struct Received {
    Incoming message;
    // The bytes it came in, its frame's header and payload: what it weighs while it waits for
    // the session to take it (the reader's bound on what waits counts these).
    std::size_t wire_bytes = 0;
  };
  // The link stopped; no reason means the peer closed or this side shut the link down. Each
  // thread sends at most one, so two may arrive: the first counts.
  struct Ended {
    std::optional<std::string> reason;
  };

  using Value = std::variant<Received, Ended>;
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, LinkEvent> && std::is_constructible_v<Value, Kind &&>)
  LinkEvent(Kind&& kind) : value(std::forward<Kind>(kind)) {}
};

// Takes tunnel frames on the link's reader thread, before they would become events, so that a
// tunnel's bytes reach the connection waiting for them without passing through a session loop.
class TunnelTap {
 public:
  virtual ~TunnelTap() = default;
  // Called on the reader thread for every Tunnel frame, in the order they arrive. It must never
  // block. False leaves the frame to be delivered as an event, which a session loop handles later
  // than the frames the tap takes after it: the tap keeps the order it needs itself.
  virtual bool take(Incoming::Tunnel& frame) = 0;
  // Offered first, on the same thread, for a run of whole frames of one tunnel and kind that came
  // one after another, whose payloads still lie in the reader's block and live only during the
  // call, so that bytes the tap passes on at once are never copied (and go on together). Gives how
  // many of the run, from its front, it took, and must change nothing for the others: the first
  // of those goes to take() as usual, and the ones after it are offered again.
  virtual std::size_t take_lent(std::uint16_t /*id*/, std::uint8_t /*kind*/,
                                std::span<const std::span<const std::uint8_t>> /*payloads*/) {
    return 0;
  }
};

// What the threads and the link share; never the link itself, so that dropping the last link
// handle can join them.
struct LinkShared {
  LinkStats stats;
  std::atomic<bool> alive{true};
  std::atomic<bool> full_frame_needed{false};
  // Threads waiting in `send` for room in the outgoing queue. While one does, the reader takes
  // what comes even when its events wait in numbers (see threads.cpp).
  std::atomic<std::uint32_t> senders_waiting{0};
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // When the end that `shutdown` made was asked for (the clock's ticks; 0 before): the farewell
  // counts from then.
  std::atomic<std::chrono::steady_clock::rep> shut_down_at{0};

  // Microseconds since the link started (0 if the clock reads earlier).
  std::uint64_t micros_since_start() const;

  void set_tap(std::weak_ptr<TunnelTap> tap) {
    std::lock_guard lock(tap_mutex);
    tunnel_tap = std::move(tap);
  }
  void remove_tap(const TunnelTap* tap) {
    std::lock_guard lock(tap_mutex);
    auto current = tunnel_tap.lock();
    if (!current || current.get() == tap) tunnel_tap.reset();
  }
  std::shared_ptr<TunnelTap> tap() const {
    std::lock_guard lock(tap_mutex);
    return tunnel_tap.lock();
  }

 private:
  mutable std::mutex tap_mutex;
  std::weak_ptr<TunnelTap> tunnel_tap;
};

namespace detail {
struct WriteSide;
}

enum class Offer : std::uint8_t {
  Queued = 0,
  Full = 1,  // 64 frames were waiting: the frame was discarded
};

class Link {
 public:
  // Takes a freshly established transport; blocks through the handshake and starts the threads.
  // A secure transport's authenticated peer identifier is kept (`peer_id`, and in the
  // established record beside the Hello's); a Hello that names another machine is reported there
  // (`Established::identifier_matches`), not refused.
  static std::expected<std::shared_ptr<Link>, NetError> open(std::unique_ptr<transport::Transport> transport,
                                                             const LinkOptions& options);
  static std::expected<std::shared_ptr<Link>, NetError> open(secure::SecureTransport transport,
                                                             const LinkOptions& options);

  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  // Says goodbye (Closed, "session ended"), then joins the reader and the writer.
  ~Link();

  // Queues a frame for the writer, waiting while 64 frames wait. "the link is closed" once the
  // link no longer runs, also when it ends while the frame waits for room (a frame queued after
  // the goodbye would never be read); "the writer thread has stopped" when the writer is gone.
  std::expected<void, NetError> send(Outgoing frame);
  // Sends the frames in order as `send` does, except that when nothing else waits to be written
  // and they are small, the calling thread writes them itself, all in one system call, instead of
  // handing them to the writer thread; it then waits on the connection as the writer would. For
  // threads that exist to move bytes, such as a tunnel's. A failed write is told as the link's
  // end, and returned as "the link is closed". The frames are used up either way, but one written
  // at once keeps its buffers, which the caller may reuse.
  std::expected<void, NetError> send_now(std::span<Outgoing> frames);
  // Writes small frames at once as `send_now` does, but only when that cannot wait at all: nobody
  // else is writing, nothing waits to be written and the connection takes them now. False
  // otherwise (the frames untouched and nothing queued), or when the link has ended or the write
  // failed (told as the link's end). For the link's own reader thread, which must never wait on
  // the connection: two readers that each waited for the other side to read would wait forever.
  bool send_if_free(std::span<const Outgoing> frames);
  std::expected<void, NetError> send_control(const Control& message);
  // Never waits; does not look at `alive`.
  std::expected<Offer, NetError> try_send(Outgoing frame);

  // The next event within `timeout`; nothing when the time passed, or at once when both threads
  // are gone and every event has been taken. Any thread may call it.
  std::optional<LinkEvent> next_event(Duration timeout);

  // Ends the session from this side: offers a Bye without waiting (lost when the queue is full)
  // and clears `alive`. Only the first call does anything.
  void shutdown(ByeReason reason, std::string_view detail);
  // The same for an end that was asked for at `asked` and has waited since (for what the peer
  // still owed, for its last frames to go out): the farewell counts from `asked` rather than from
  // now, so that those waits and the writing of what is left share one farewell.
  void shutdown(ByeReason reason, std::string_view detail, std::chrono::steady_clock::time_point asked);
  // What an orderly end is given to write what is left: the farewell, never more than the idle
  // limit.
  Duration farewell() const { return farewell_; }

  // Hands every tunnel frame to `tap` on the reader thread first (one tap at a time; an empty one
  // removes it). The link holds it weakly.
  void tap_tunnels(std::weak_ptr<TunnelTap> tap) { shared_->set_tap(std::move(tap)); }
  // Removes `tap` if it is the one in place.
  void untap_tunnels(const TunnelTap* tap) { shared_->remove_tap(tap); }

  const Established& established() const { return established_; }
  // The identifier the secure handshake proved; the one to base any trust on. Nothing over a
  // transport that authenticates no one.
  const std::optional<tavrik_crypto::identity::DeviceId>& peer_id() const { return peer_id_; }
  const std::string& peer() const { return peer_; }
  std::string_view transport_name() const { return transport_name_; }
  transport::Route route() const { return route_; }
  bool encrypted() const { return encrypted_; }
  const LinkStats& stats() const { return shared_->stats; }
  bool alive() const { return shared_->alive.load(); }
  // Set by the writer when video frames were dropped, or by whoever learns that the peer needs a
  // self-contained picture; read and cleared by the picture loop.
  std::atomic<bool>& full_frame_needed() { return shared_->full_frame_needed; }

 private:
  Link() = default;

  tavrik_base::Sender<Outgoing> outgoing_;
  std::shared_ptr<detail::WriteSide> write_side_;
  Established established_;
  std::optional<tavrik_crypto::identity::DeviceId> peer_id_;
  std::string peer_;
  std::thread reader_;
  std::thread writer_;
  std::string_view transport_name_;
  transport::Route route_ = transport::Route::Tcp;
  bool encrypted_ = false;
  Duration farewell_{};
  std::shared_ptr<LinkShared> shared_;
  std::mutex events_mutex_;
  tavrik_base::Receiver<LinkEvent> events_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace tavrik_net::link
