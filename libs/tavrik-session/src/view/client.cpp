#include "tavrik-session/view/client.hpp"

#include "farewell.hpp"
#include "run.hpp"
#include "shared.hpp"
#include "tavrik-base/thread.hpp"
#include "tavrik-proto/session.hpp"

namespace tavrik_session::view {
namespace {

// Everything the session thread is given, kept together so that the thread's body can be copied
// as a std::function while what it owns is not.
struct Given {
  ViewOptions options;
  Outbox outbox;
  PasswordReceiver passwords;
  std::shared_ptr<ViewShared> shared;
};

}  // namespace

bool Outbox::send(ViewEvent event) const {
  const bool delivered = events_.send(std::move(event));
  if (notifier_) notifier_();
  return delivered;
}

ViewerClient ViewerClient::connect(ViewOptions options) { return connect_with_notifier(std::move(options), [] {}); }

ViewerClient ViewerClient::connect_with_notifier(ViewOptions options, Outbox::Notifier notifier) {
  ViewerClient client;
  auto [events_tx, events_rx] = tavrik_base::unbounded_channel<ViewEvent>();
  auto [passwords_tx, passwords_rx] = tavrik_base::unbounded_channel<std::optional<std::string>>();
  client.events_ = std::move(events_rx);
  client.passwords_ = std::move(passwords_tx);
  client.shared_ = std::make_shared<ViewShared>();
  client.farewell_ = options.tuning.farewell;
  auto given = std::make_shared<Given>(Given{std::move(options), Outbox(std::move(events_tx), std::move(notifier)),
                                             std::move(passwords_rx), client.shared_});
  // When the thread cannot start, the body is dropped with what it was given, which closes the
  // event channel.
  auto thread = tavrik_base::spawn_named("tavrik-view", [given = std::move(given)]() mutable {
    run(given->options, given->outbox, given->passwords, *given->shared);
    given.reset();  // closes the event channel as the thread ends
  });
  if (thread) client.thread_ = std::move(*thread);
  return client;
}

ViewerClient::~ViewerClient() { disconnect(); }

void ViewerClient::submit_password(std::optional<std::string> password) { passwords_.send(std::move(password)); }

std::expected<void, std::string> ViewerClient::command(ViewCommand command) {
  if (!shared_) return std::unexpected(std::string("there is no session"));
  std::lock_guard lock(shared_->commands_mutex);
  if (!shared_->commands) return std::unexpected(std::string("there is no session"));
  if (!shared_->commands->send(std::move(command))) return std::unexpected(std::string("the session has just ended"));
  return {};
}

std::expected<void, std::string> ViewerClient::say(std::string text) {
  return command(ViewCommand::Say{std::move(text)});
}

std::expected<void, std::string> ViewerClient::browse(std::string folder) {
  return command(ViewCommand::Browse{std::move(folder)});
}

bool ViewerClient::send_input(const tavrik_pal::input::InputEvent& event) {
  auto frame = tavrik_proto::session::frame_input(tavrik_pal::input::InputMessage{
      tavrik_pal::input::InputMessage::Event{event}});
  if (!frame) return false;
  auto link = shared_ ? shared_->current_link() : std::nullopt;
  if (link) {
    auto offered = link->link->try_send(std::move(*frame));
    if (offered && *offered == tavrik_net::link::Offer::Queued) return true;
  }
  if (shared_) shared_->dropped_inputs.fetch_add(1);
  return false;
}

void ViewerClient::request_full_frame() {
  if (!shared_) return;
  if (auto link = shared_->current_link()) {
    (void)link->link->send_control(tavrik_net::link::Control::RequestFullFrame{});
  }
}

void ViewerClient::disconnect() {
  if (!shared_ || shared_->cancelled->exchange(true)) return;
  if (auto link = shared_->current_link()) {
    if (shared_->signed_in.load()) release_held_input(*link, farewell_);
    say_goodbye(*link->link, tavrik_net::link::ByeReason::Closed, "the client ended the session", farewell_);
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

std::uint64_t ViewerClient::dropped_inputs() const { return shared_ ? shared_->dropped_inputs.load() : 0; }

Permissions ViewerClient::granted() const { return Permissions{shared_ ? shared_->granted.load() : 0u}; }

}  // namespace tavrik_session::view
