#pragma once
// The handle through which an owner (the connect command) runs one viewer session: this machine
// joining a machine that shares its screen. `connect` starts the thread "tavrik-view", which
// dials, secures the link, signs in and then runs the session; the owner reads its events,
// answers password requests, sends commands, and puts input straight onto the link, so that
// input never waits behind pictures.
//
//   auto client = ViewerClient::connect(std::move(options));
//   while (auto event = client.events().recv_for(200ms)) { … PasswordWanted → submit_password … }
//   client.send_input(event);   // once the link is open
//   client.disconnect();        // or drop the handle

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tavrik-base/channel.hpp"
#include "tavrik-pal/input.hpp"
#include "tavrik-session/view/events.hpp"
#include "tavrik-session/view/options.hpp"

namespace tavrik_session::view {

// The session thread's way to its owner: the event channel and a notifier called after every
// send, for an owner that waits on something else than the channel.
class Outbox {
 public:
  using Notifier = std::function<void()>;
  Outbox(tavrik_base::Sender<ViewEvent> events, Notifier notifier)
      : events_(std::move(events)), notifier_(std::move(notifier)) {}

  // Never blocks. False when the owner's receiving end is gone (the event is dropped).
  bool send(ViewEvent event) const;

 private:
  tavrik_base::Sender<ViewEvent> events_;
  Notifier notifier_;
};

// What the owner and the session thread share.
struct ViewShared;

class ViewerClient {
 public:
  static ViewerClient connect(ViewOptions options);
  static ViewerClient connect_with_notifier(ViewOptions options, Outbox::Notifier notifier);

  ViewerClient(ViewerClient&&) noexcept = default;
  ViewerClient& operator=(ViewerClient&&) = delete;
  // Disconnects, then lets go of the channels.
  ~ViewerClient();

  // The session's events; reported closed once the session thread has gone and all were read.
  tavrik_base::Receiver<ViewEvent>& events() { return events_; }

  // Answers a PasswordWanted: a password, or nothing when the user declines. Never blocks; an
  // answer given before the session asks is thrown away when it asks.
  void submit_password(std::optional<std::string> password);

  // Hands a command to the signed-in session: "there is no session" before Connected and after
  // the session loop ended, "the session has just ended" when the session thread went without
  // saying so.
  std::expected<void, std::string> command(ViewCommand command);
  std::expected<void, std::string> say(std::string text);
  std::expected<void, std::string> browse(std::string folder);

  // Offers one input event to the link without waiting. False, and counted as dropped, when
  // there is no link yet or any more, or its queue is full; false and not counted when the event
  // cannot be put on the wire (a key that names nothing).
  bool send_input(const tavrik_pal::input::InputEvent& event);
  // Asks the other machine for a self-contained picture; nothing without a link.
  void request_full_frame();

  // Ends the session and waits for its thread, promptly in every state: while dialling, while
  // waiting for a password and while the session runs. Held input is released on the other
  // machine first, then it is told goodbye. Only the first call does anything.
  void disconnect();

  std::uint64_t dropped_inputs() const;
  // What the other machine grants now (empty until signed in).
  Permissions granted() const;

 private:
  ViewerClient() = default;

  tavrik_base::Receiver<ViewEvent> events_;
  tavrik_base::Sender<std::optional<std::string>> passwords_;
  std::shared_ptr<ViewShared> shared_;
  Duration farewell_{};
  std::thread thread_;  // not joinable when the system refused the thread
};

}  // namespace tavrik_session::view
