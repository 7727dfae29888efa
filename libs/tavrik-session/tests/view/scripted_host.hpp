#pragma once
// A host played by hand for the viewer's tests, built only from the link stack: it listens on
// 127.0.0.1 (or takes a connection a relay joined), runs the secure handshake as the responder
// and opens the link as the host, then does exactly what a test tells it, including what no real
// host does (name another machine in its Hello, never ask for anything).

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "support/scripted_viewer.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-net/tcp.hpp"
#include "tavrik-proto/session.hpp"

namespace tavrik_session::testing {

using tavrik_net::link::Link;
using tavrik_proto::access::AuthMethods;
using tavrik_proto::session::Incoming;

struct HostScript {
  std::shared_ptr<const tavrik_crypto::identity::Identity> identity = test_identity(0x48);
  std::string name = "scripted host";
  // Announced in Hello instead of the identity's own identifier.
  std::optional<tavrik_crypto::identity::DeviceId> claimed_id;
  bool input_allowed = true;
};

class ScriptedHost {
 public:
  explicit ScriptedHost(HostScript script = {});

  // "127.0.0.1:{port}" of its listener.
  std::string address() const { return address_.text(); }

  // Takes one connection from the listener, or the one given, and opens the link on it.
  std::expected<void, std::string> accept(Duration timeout = 10s);
  std::expected<void, std::string> serve(std::unique_ptr<tavrik_net::transport::Transport> transport);

  Link& link() { return *link_; }
  const HostScript& script() const { return script_; }

  // Sends a challenge offering `methods`.
  void challenge(std::uint32_t methods, std::uint16_t prompt_seconds = 0);
  // The viewer's next sign-in request.
  std::optional<Control::AuthRequest> request(Duration timeout = 10s);
  void grant(Permissions permissions);
  // A challenge for the known key, the viewer's request and a grant of `permissions`.
  bool let_in(Permissions permissions);

  // The next message of the viewer, skipping nothing; none when the link ended (see `end`).
  std::optional<Incoming> next(Duration timeout = 10s);
  // The next control message of this kind, skipping others.
  template <class Kind>
  std::optional<Kind> next_control(Duration timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto message = next(deadline - std::chrono::steady_clock::now())) {
      if (const auto* c = message->as<Incoming::Control>()) {
        if (const auto* kind = c->message.template as<Kind>()) return *kind;
      }
    }
    return std::nullopt;
  }
  // Why the link ended ("" without a reason), reading up to it; nothing when it did not end in time.
  std::optional<std::string> ended(Duration timeout = 10s);
  // What `next` met on the way to the end.
  const std::optional<std::string>& end() const { return end_; }

 private:
  HostScript script_;
  tavrik_net::tcp::Socket listener_;
  tavrik_net::tcp::SocketAddress address_;
  std::shared_ptr<Link> link_;
  std::optional<std::string> end_;
};

}  // namespace tavrik_session::testing
