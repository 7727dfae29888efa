/*
 * Plays the host side of a session. The constructor binds a loopback listener. accept polls it
 * once and wraps the accepted socket as a local-network transport. serve takes that transport, or
 * one a relay joined, runs the secure handshake in the host role, and opens the link with the
 * script's name and announced identifier. The challenge, request and grant helpers then drive
 * sign-in over that link, and next pumps link events, recording in end_ why the link ended so that
 * ended and end can report it. Every method after serve dereferences link_, so serve or accept
 * must succeed first.
 */
#include "scripted_host.hpp"

#include <poll.h>
#include <sys/socket.h>

#include "support/test_host.hpp"
#include "tavrik-net/secure_transport.hpp"

namespace tavrik_session::testing {
namespace link = tavrik_net::link;
namespace secure = tavrik_net::secure;
using Clock = std::chrono::steady_clock;

ScriptedHost::ScriptedHost(HostScript script) : script_(std::move(script)) {
  auto [listener, address] = listen_on_loopback();
  listener_ = std::move(listener);
  address_ = address;
}

std::expected<void, std::string> ScriptedHost::accept(Duration timeout) {
  pollfd ready{listener_.get(), POLLIN, 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // A poll result of 0 (timeout) or -1 (error) both count as nobody connecting, and the wait is
  // truncated to whole milliseconds.
  if (::poll(&ready, 1, static_cast<int>(ms)) != 1) return std::unexpected(std::string("nobody connected"));
  tavrik_net::tcp::Socket socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!socket) return std::unexpected(std::string("accept failed"));
  auto adopted = tavrik_net::tcp::TcpTransport::adopt(std::move(socket), tavrik_net::transport::Route::LocalNetwork);
  if (!adopted) return std::unexpected(adopted.error().text());
  return serve(std::move(*adopted));
}

std::expected<void, std::string> ScriptedHost::serve(std::unique_ptr<tavrik_net::transport::Transport> transport) {
  auto secured = secure::SecureTransport::establish(
      std::move(transport), secure::SecureOptions{10s, script_.identity, secure::role_host, std::nullopt});
  if (!secured) return std::unexpected(secured.error().text());
  link::LinkOptions options;
  options.name = script_.name;
  // With claimed_id set, Hello announces another identifier while the handshake still proves the
  // script's real identity.
  options.device_id = script_.claimed_id.value_or(script_.identity->device_id);
  options.capabilities = link::host_capabilities(script_.input_allowed);
  options.role = link::Role::Host;
  options.idle_timeout = 30s;
  options.session_id = 0x5e55'1017;
  auto opened = Link::open(std::move(*secured), options);
  if (!opened) return std::unexpected(opened.error().text());
  link_ = std::move(*opened);
  return {};
}

void ScriptedHost::challenge(std::uint32_t methods, std::uint16_t prompt_seconds) {
  // Costs far below a real verifier's: a proof is only ever checked against them here.
  const tavrik_proto::access::PasswordParams cheap{{}, 8, 1, 1};
  (void)link_->send_control(Control::AuthChallenge{AuthMethods{methods}, cheap, prompt_seconds, script_.name});
}

std::optional<Control::AuthRequest> ScriptedHost::request(Duration timeout) {
  return next_control<Control::AuthRequest>(timeout);
}

void ScriptedHost::grant(Permissions permissions) {
  (void)link_->send_control(Control::AuthResult{tavrik_proto::access::AuthOutcome::Granted, permissions, 0, {}});
}

bool ScriptedHost::let_in(Permissions permissions) {
  challenge(AuthMethods::KNOWN_KEY);
  if (!request()) return false;
  grant(permissions);
  return true;
}

std::optional<Incoming> ScriptedHost::next(Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Each wait is capped at 50ms so the deadline is rechecked. With 10s left, one read still
    // waits at most 50ms.
    auto event = link_->next_event(std::min<Duration>(deadline - Clock::now(), 50ms));
    if (!event) {
      // A dead link ends the read only once its end reason has been recorded; otherwise polling
      // continues until the deadline.
      if (!link_->alive() && end_) return std::nullopt;
      continue;
    }
    if (const auto* ended = event->as<link::LinkEvent::Ended>()) {
      // Only the first reason is kept. A missing reason is stored as an empty string, so end_ is
      // still set and later calls stop.
      if (!end_) end_ = ended->reason.value_or("");
      return std::nullopt;
    }
    return std::move(event->as<link::LinkEvent::Received>()->message);
  }
  return std::nullopt;
}

std::optional<std::string> ScriptedHost::ended(Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!end_ && Clock::now() < deadline) (void)next(deadline - Clock::now());
  return end_;
}

}  // namespace tavrik_session::testing
