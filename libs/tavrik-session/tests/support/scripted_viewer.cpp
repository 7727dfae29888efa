/*
 * Plays the viewer side of a session by hand. `connect` opens TCP and hands the stream to `over`,
 * which runs the secure handshake as the connecting side, keeps the handshake hash and the short
 * authentication words, and then opens the link as Client. Every read goes through
 * `next_incoming`, which polls the link in slices of at most 100 ms, records why the link ended in
 * `end_`, and keeps any AuthChallenge it passes. That way `proof` can use a challenge that arrived
 * while the test was waiting for something else.
 */
#include "support/scripted_viewer.hpp"

#include <thread>

#include "tavrik-net/secure_transport.hpp"

namespace tavrik_session::testing {
namespace link = tavrik_net::link;
namespace secure = tavrik_net::secure;

std::shared_ptr<const tavrik_crypto::identity::Identity> test_identity(std::uint8_t seed_byte) {
  tavrik_crypto::identity::Key seed;
  // Every byte of the seed is the given byte, so the same `seed_byte` gives the same identity in
  // every run.
  seed.fill(seed_byte);
  return std::make_shared<const tavrik_crypto::identity::Identity>(tavrik_crypto::identity::Identity::from_seed(seed));
}

std::expected<ScriptedViewer, std::string> ScriptedViewer::connect(const tavrik_net::tcp::SocketAddress& host,
                                                                   ViewerOptions options) {
  auto transport = tavrik_net::tcp::connect(host.text(), options.handshake);
  if (!transport) return std::unexpected(transport.error().text());
  return over(std::move(*transport), std::move(options));
}

std::expected<ScriptedViewer, std::string> ScriptedViewer::over(
    std::unique_ptr<tavrik_net::transport::Transport> transport, ViewerOptions options) {
  auto secured = secure::SecureTransport::establish(
      std::move(transport), secure::SecureOptions{options.handshake, options.identity, secure::role_connecting, {}});
  if (!secured) return std::unexpected(secured.error().text());

  ScriptedViewer viewer;
  // Both values are read from the secured transport here, before it is moved into the link below.
  viewer.binding_ = secured->handshake_hash();
  viewer.words_ = secured->short_authentication_string();
  link::LinkOptions link_options;
  link_options.name = options.name;
  // A claimed identifier replaces the identity's own in Hello, while the handshake still uses the
  // identity's key.
  link_options.device_id = options.claimed_id.value_or(options.identity->device_id);
  link_options.capabilities = link::viewer_capabilities;
  link_options.role = link::Role::Client;
  link_options.handshake_timeout = options.handshake;
  link_options.idle_timeout = options.idle_timeout;
  auto opened = link::Link::open(std::move(*secured), link_options);
  if (!opened) return std::unexpected(opened.error().text());
  viewer.link_ = std::move(*opened);
  return viewer;
}

std::optional<Control::AuthChallenge> ScriptedViewer::challenge(Duration timeout) {
  // Waits only when no challenge has been kept yet; a challenge seen by any earlier read is
  // returned without touching the link.
  if (!challenge_) (void)next_control<Control::AuthChallenge>(timeout);
  return challenge_;
}

tavrik_crypto::password::Proof ScriptedViewer::proof(std::string_view password) const {
  // Call only after `challenge()` has returned one. When `answer` fails, a default Proof is
  // returned instead of an error.
  const auto& p = challenge_->password;
  tavrik_crypto::password::PasswordChallenge challenge{p.salt, p.m_cost, p.t_cost, p.p_cost};
  return challenge.answer(password, binding_).value_or(tavrik_crypto::password::Proof{});
}

std::optional<Control::AuthResult> ScriptedViewer::request(AuthMethod method, Permissions want,
                                                           tavrik_crypto::password::Proof proof, std::string note,
                                                           Duration timeout) {
  // When the request cannot be sent, nothing is awaited.
  if (!send_request(method, want, proof, std::move(note))) return std::nullopt;
  return next_control<Control::AuthResult>(timeout);
}

bool ScriptedViewer::send_request(AuthMethod method, Permissions want, tavrik_crypto::password::Proof proof,
                                  std::string note) {
  return link_->send_control(Control::AuthRequest{method, proof, want, std::move(note)}).has_value();
}

std::optional<Control::AuthResult> ScriptedViewer::sign_in_with_password(std::string_view password, Permissions want) {
  // Stops here when no challenge arrives within the default ten seconds or the link ends first.
  if (!challenge()) return std::nullopt;
  return request(AuthMethod::Password, want, proof(password));
}

std::optional<std::string> ScriptedViewer::ended(Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!end_ && std::chrono::steady_clock::now() < deadline) (void)next_control_message(deadline);
  return end_;
}

std::optional<Control> ScriptedViewer::next_control_message(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto message = next_incoming(deadline);
    if (!message) return std::nullopt;
    if (const auto* c = message->as<tavrik_proto::session::Incoming::Control>()) return c->message;
  }
}

std::optional<tavrik_proto::session::Incoming> ScriptedViewer::next_incoming(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Checked first, so once the link has ended every later read returns at once instead of
    // waiting out its deadline.
    if (end_) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Each wait lasts at most 100 ms, so the deadline is checked often. With 350 ms left the waits
    // are 100, 100, 100 and then 50 ms; an empty event just loops.
    auto event = link_->next_event(std::min<Duration>(deadline - now, 100ms));
    if (!event) continue;
    if (const auto* e = event->as<link::LinkEvent::Ended>()) {
      // A missing reason is stored as "", so a set `end_` always means the link ended.
      end_ = e->reason.value_or("");
      return std::nullopt;
    }
    // Any event that is not Ended is taken to be Received.
    auto& message = event->as<link::LinkEvent::Received>()->message;
    if (const auto* c = message.as<tavrik_proto::session::Incoming::Control>()) {
      // The challenge is kept whoever was waiting, so that a later proof can use it.
      if (const auto* challenge = c->message.as<Control::AuthChallenge>()) challenge_ = *challenge;
    }
    return std::move(message);
  }
}

bool ScriptedViewer::wait_written(std::uint64_t frames, Duration timeout) const {
  // The writer offers nothing to wait on; its counter is polled.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Returns true at once when enough frames are already written; otherwise it rereads the counter
  // every millisecond.
  while (written() < frames) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool ScriptedViewer::send_input(const tavrik_pal::input::InputMessage& message) {
  auto frame = tavrik_proto::session::frame_input(message);
  if (!frame) return false;
  auto offered = link_->try_send(std::move(*frame));
  // Only Queued counts as sent; any other offer gives false.
  return offered && *offered == link::Offer::Queued;
}

bool ScriptedViewer::send_clipboard(std::string_view text) {
  auto frame = tavrik_proto::session::frame_clipboard(text);
  // A framing failure gives false without touching the link.
  return frame && link_->send(std::move(*frame)).has_value();
}

}  // namespace tavrik_session::testing
