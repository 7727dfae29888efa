#pragma once
// A viewer played by hand, built only from the link stack: TCP to the host, the secure handshake
// as initiator, the link as Client, then raw control messages. It can do what no well-behaved
// viewer does (announce another identifier, send input before it is let in), and it lets the
// host be tested on its own.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrik-crypto/identity.hpp"
#include "tavrik-crypto/password.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-net/tcp.hpp"
#include "tavrik-proto/access.hpp"
#include "tavrik-proto/session.hpp"

namespace tavrik_session::testing {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;
using tavrik_net::link::Control;
using tavrik_proto::access::AuthMethod;
using tavrik_proto::access::Permissions;

// A fixed identity per seed byte, so that tests can name machines.
std::shared_ptr<const tavrik_crypto::identity::Identity> test_identity(std::uint8_t seed_byte);

struct ViewerOptions {
  std::shared_ptr<const tavrik_crypto::identity::Identity> identity = test_identity(0x51);
  std::string name = "scripted viewer";
  // Announced in Hello instead of the identity's own identifier.
  std::optional<tavrik_crypto::identity::DeviceId> claimed_id;
  Duration handshake = 10s;
  Duration idle_timeout = 30s;
};

class ScriptedViewer {
 public:
  static std::expected<ScriptedViewer, std::string> connect(const tavrik_net::tcp::SocketAddress& host,
                                                            ViewerOptions options = {});
  // The same over a connection made some other way (through a relay, say).
  static std::expected<ScriptedViewer, std::string> over(std::unique_ptr<tavrik_net::transport::Transport> transport,
                                                         ViewerOptions options = {});

  tavrik_net::link::Link& link() { return *link_; }
  const tavrik_crypto::password::Binding& binding() const { return binding_; }
  const std::string& words() const { return words_; }

  // The host's challenge (kept for `proof`).
  std::optional<Control::AuthChallenge> challenge(Duration timeout = 10s);
  // A password proof under the kept challenge and this connection's binding.
  tavrik_crypto::password::Proof proof(std::string_view password) const;
  // Sends one sign-in request without waiting for the answer.
  bool send_request(AuthMethod method, Permissions want, tavrik_crypto::password::Proof proof = {},
                    std::string note = {});
  // Sends one sign-in request and waits for its result.
  std::optional<Control::AuthResult> request(AuthMethod method, Permissions want,
                                             tavrik_crypto::password::Proof proof = {}, std::string note = {},
                                             Duration timeout = 10s);
  // The whole sign-in by password: challenge, proof, request.
  std::optional<Control::AuthResult> sign_in_with_password(std::string_view password, Permissions want);

  // The next control message of this kind, skipping everything else; nothing on time-out or
  // when the link ended (then `ended` holds why).
  template <class Kind>
  std::optional<Kind> next_control(Duration timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto message = next_control_message(deadline);
      if (!message) return std::nullopt;
      if (const auto* kind = message->template as<Kind>()) return *kind;
    }
  }

  // The next message of this kind (an `Incoming` alternative), skipping everything else.
  template <class Kind>
  std::optional<Kind> next_message(Duration timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto message = next_incoming(deadline);
      if (!message) return std::nullopt;
      if (auto* kind = message->template as<Kind>()) return std::move(*kind);
    }
  }

  // Queues one input message as a viewer does: without waiting, dropped when the queue is full.
  bool send_input(const tavrik_pal::input::InputMessage& message);
  bool send_clipboard(std::string_view text);

  // Frames the link's writer has written so far. The writer puts control messages ahead of input
  // and clipboard frames that still wait, so a test that needs a later control message to follow
  // them on the wire waits until they are written.
  std::uint64_t written() const { return link_->stats().frames_out.load(); }
  bool wait_written(std::uint64_t frames, Duration timeout = 10s) const;

  // Why the link ended ("" when no reason was given), waiting for the end up to `timeout`.
  std::optional<std::string> ended(Duration timeout = 10s);

 private:
  ScriptedViewer() = default;
  std::optional<Control> next_control_message(std::chrono::steady_clock::time_point deadline);
  std::optional<tavrik_proto::session::Incoming> next_incoming(std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<tavrik_net::link::Link> link_;
  tavrik_crypto::password::Binding binding_{};
  std::string words_;
  std::optional<Control::AuthChallenge> challenge_;
  std::optional<std::string> end_;
};

}  // namespace tavrik_session::testing
