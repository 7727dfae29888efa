#pragma once
// Two ends of one session over a real link on 127.0.0.1 (TCP, the secure transport, Link::open as
// host and as viewer), each with a `Transfers` value driven on a thread of its own the way the
// session loops drive theirs: the owner's commands, `pump` while anything moves, a wait of at
// most 20 ms for the link, `handle` for every Files message, and `end_everything` when the link
// ends. Each direction can be slowed to a given rate. For the transfer tests, the session loop
// tests and the transfer benchmark.
//
//   SessionPair session = open_session({.host_downloads = …, .viewer_downloads = …});
//   session.viewer->command([&](Transfers& t) { return *t.offer(path, ""); });
//   auto done = session.host->outcome(0);   // Finished or Failed for transfer 0

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"
#include "support/wrapped_writer.hpp"
#include "tavrik-base/bytes.hpp"
#include "tavrik-base/channel.hpp"
#include "tavrik-base/thread.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-net/secure_transport.hpp"
#include "tavrik-session/transfer/transfers.hpp"

namespace tavrik_session::testing {

namespace net = tavrik_net;
using transfer::Actions;
using transfer::TransferAction;
using transfer::TransferEvent;
using transfer::Transfers;
using Duration = std::chrono::steady_clock::duration;

// A writer that lets at most `rate` bytes a second through, like a slow network path. The
// sleeping happens on the link's writer thread, so the link's queues fill as they would.
class PacedWriter final : public net::transport::TransportWriter {
 public:
  PacedWriter(std::unique_ptr<net::transport::TransportWriter> inner, std::uint64_t rate)
      : inner_(std::move(inner)), rate_(rate) {}

  std::expected<void, net::NetError> send(std::span<const std::uint8_t> bytes) override {
    std::span<const std::uint8_t> parts[] = {bytes};
    return send_parts(parts);
  }
  std::expected<void, net::NetError> send_parts(std::span<const std::span<const std::uint8_t>> parts) override {
    std::uint64_t total = 0;
    for (auto p : parts) total += p.size();
    auto sent = inner_->send_parts(parts);
    auto now = std::chrono::steady_clock::now();
    due_ = std::max(due_, now) + std::chrono::nanoseconds(total * 1'000'000'000 / rate_);
    std::this_thread::sleep_until(due_);
    return sent;
  }
  void close() override { inner_->close(); }
  std::expected<void, net::NetError> set_stall_limit(net::transport::Duration limit) override {
    return inner_->set_stall_limit(limit);
  }

 private:
  std::unique_ptr<net::transport::TransportWriter> inner_;
  std::uint64_t rate_;
  std::chrono::steady_clock::time_point due_{};
};

// Performs transfer actions in order, as a session loop's carry_out does: messages framed on
// the Files channel, chunks framed from their three values without copying the data, events to
// the owner. Failed sends are ignored; the end of the link shows in its events.
inline void carry_out(net::link::Link& link, Actions actions, const tavrik_base::Sender<TransferEvent>& events) {
  for (auto& action : actions) {
    if (auto* s = action.as<TransferAction::Send>()) {
      if (auto frame = tavrik_proto::files::frame_file(s->message)) (void)link.send(std::move(*frame));
    } else if (auto* c = action.as<TransferAction::SendChunk>()) {
      std::vector<std::uint8_t> head;
      tavrik_base::put_be64(head, c->id);
      tavrik_base::put_be64(head, c->offset);
      constexpr std::uint8_t chunk_kind = 5;
      (void)link.send(net::link::Outgoing(tavrik_proto::wire::Channel::Files, chunk_kind, 0, std::move(c->data), std::move(head)));
    } else {
      (void)events.send(std::move(action.as<TransferAction::Report>()->event));
    }
  }
}

// One end: its link and the thread that owns its `Transfers`.
class TransferEnd {
 public:
  using Step = std::function<Actions(Transfers&)>;

  TransferEnd(std::shared_ptr<net::link::Link> link, Transfers transfers, std::string thread_name)
      : link_(link), loop_(std::make_shared<Loop>(std::move(link), std::move(transfers))) {
    auto [command_tx, command_rx] = tavrik_base::unbounded_channel<Step>();
    auto [event_tx, event_rx] = tavrik_base::unbounded_channel<TransferEvent>();
    commands_ = std::move(command_tx);
    events_ = std::move(event_rx);
    loop_->commands = std::move(command_rx);
    loop_->events = std::move(event_tx);
    auto started = tavrik_base::spawn_named(std::move(thread_name), [loop = loop_] { loop->run(); });
    if (started) thread_ = std::move(*started);
  }
  TransferEnd(const TransferEnd&) = delete;
  TransferEnd& operator=(const TransferEnd&) = delete;
  ~TransferEnd() { stop(); }

  // Runs `step` on the end's thread, as a session loop carries out its owner's command, and
  // carries out the actions it returns.
  void command(Step step) { (void)commands_.send(std::move(step)); }

  // The next event this end reported, within `timeout`.
  std::optional<TransferEvent> next_event(Duration timeout = std::chrono::seconds(60)) {
    auto event = events_.recv_for(timeout);
    if (!event) return std::nullopt;
    seen_.push_back(*event);
    return std::move(*event);
  }

  // Waits for Finished or Failed of transfer `id`; every event that comes first is kept in `seen`.
  std::optional<TransferEvent> outcome(std::uint64_t id, Duration timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& e : seen_) {
      if (ends(e, id)) return e;
    }
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      auto event = next_event(deadline - now);
      if (!event) return std::nullopt;
      if (ends(*event, id)) return event;
    }
  }

  // Events reported so far and taken by next_event or outcome.
  const std::vector<TransferEvent>& seen() const { return seen_; }
  net::link::Link& link() { return *link_; }

  // Ends the session from this side, as a session that closes; the other end sees the link end.
  void end_session() { link_->shutdown(net::link::ByeReason::Closed, "the session ended"); }

  // Stops the loop and joins it; its last act is to report what end_everything gives.
  void stop() {
    loop_->stop.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  static bool ends(const TransferEvent& e, std::uint64_t id) {
    if (auto* f = e.as<TransferEvent::Finished>()) return f->id == id;
    if (auto* f = e.as<TransferEvent::Failed>()) return f->id == id;
    return false;
  }

  // What the end's thread owns; the thread holds it, so the end never shares itself.
  struct Loop {
    Loop(std::shared_ptr<net::link::Link> link, Transfers transfers) : link(std::move(link)), transfers(std::move(transfers)) {}

    void run() {
      using namespace std::chrono_literals;
      while (!stop.load()) {
        while (auto step = commands.try_recv()) carry_out(*link, (*step)(transfers), events);
        if (transfers.busy()) carry_out(*link, transfers.pump(), events);
        auto event = link->next_event(20ms);
        if (!event) {
          if (!link->alive()) break;
          continue;
        }
        if (event->is<net::link::LinkEvent::Ended>()) break;
        if (auto* files = event->as<net::link::LinkEvent::Received>()->message.as<net::link::Incoming::Files>()) {
          carry_out(*link, transfers.handle(std::move(files->message)), events);
        }
      }
      for (auto& e : transfers.end_everything()) (void)events.send(std::move(e));
      events = {};
    }

    std::shared_ptr<net::link::Link> link;
    Transfers transfers;
    tavrik_base::Receiver<Step> commands;
    tavrik_base::Sender<TransferEvent> events;
    std::atomic<bool> stop{false};
  };

  std::shared_ptr<net::link::Link> link_;
  std::shared_ptr<Loop> loop_;
  tavrik_base::Sender<Step> commands_;
  tavrik_base::Receiver<TransferEvent> events_;
  std::vector<TransferEvent> seen_;
  std::thread thread_;
};

struct SessionOptions {
  std::filesystem::path host_downloads;
  std::filesystem::path viewer_downloads;
  bool viewer_accepts = true;
  bool host_allows_files = true;
  std::uint64_t bytes_per_second = 0;  // each direction; 0 leaves loopback as fast as it is
};

struct SessionPair {
  std::unique_ptr<TransferEnd> host;
  std::unique_ptr<TransferEnd> viewer;
  bool open() const { return host && viewer; }
};

inline std::shared_ptr<const tavrik_crypto::identity::Identity> test_identity(std::uint8_t b) {
  tavrik_crypto::identity::Key seed;
  seed.fill(b);
  return std::make_shared<const tavrik_crypto::identity::Identity>(tavrik_crypto::identity::Identity::from_seed(seed));
}

inline SessionPair open_session(const SessionOptions& options) {
  using namespace std::chrono_literals;
  auto [viewer_tcp, host_tcp] = net::testing::transport_pair();
  if (options.bytes_per_second != 0) {
    using Paced = net::testing::WrappedWriterTransport<PacedWriter, std::uint64_t>;
    viewer_tcp = std::make_unique<Paced>(std::move(viewer_tcp), "tcp", options.bytes_per_second);
    host_tcp = std::make_unique<Paced>(std::move(host_tcp), "tcp", options.bytes_per_second);
  }
  auto link_options = [](net::link::Role role, std::uint8_t id) {
    net::link::LinkOptions o;
    o.name = role == net::link::Role::Host ? "host" : "viewer";
    o.device_id = test_identity(id)->device_id;
    o.role = role;
    o.capabilities = role == net::link::Role::Host ? net::link::host_capabilities(true) : net::link::viewer_capabilities;
    o.session_id = role == net::link::Role::Host ? 1 : 0;
    o.idle_timeout = 60s;  // a loaded 2-core machine under a sanitizer must never end a session here
    return o;
  };
  std::shared_ptr<net::link::Link> host_link;
  std::thread host_side([&, tcp = std::move(host_tcp)]() mutable {
    auto secure = net::secure::SecureTransport::establish(std::move(tcp), {10s, test_identity(2), net::secure::role_host, std::nullopt});
    if (!secure) return;
    if (auto link = net::link::Link::open(std::move(*secure), link_options(net::link::Role::Host, 2))) host_link = *link;
  });
  std::shared_ptr<net::link::Link> viewer_link;
  auto secure = net::secure::SecureTransport::establish(std::move(viewer_tcp), {10s, test_identity(1), net::secure::role_connecting, std::nullopt});
  if (secure) {
    if (auto link = net::link::Link::open(std::move(*secure), link_options(net::link::Role::Client, 1))) viewer_link = *link;
  }
  host_side.join();
  SessionPair pair;
  if (!host_link || !viewer_link) return pair;
  auto host = Transfers::host(options.host_downloads);
  host.set_files_allowed(options.host_allows_files);
  pair.host = std::make_unique<TransferEnd>(host_link, std::move(host), "tavrik-xfer-host");
  pair.viewer = std::make_unique<TransferEnd>(viewer_link, Transfers::viewer(options.viewer_downloads, options.viewer_accepts),
                                              "tavrik-xfer-view");
  return pair;
}

}  // namespace tavrik_session::testing
