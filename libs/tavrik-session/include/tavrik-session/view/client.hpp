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
#include <utility>

#include "tavrik-base/channel.hpp"
#include "tavrik-pal/input.hpp"
#include "tavrik-session/view/events.hpp"
#include "tavrik-session/view/options.hpp"

namespace tavrik_session::view {

// The session thread's way to its owner: the event channel and a notifier called after every
// send, for an owner that waits on something else than the channel. The channel keeps a flood
// small (tavrik-session/console_queue.hpp): pointer updates, grants and recording notices wait as
// their newest, lines beyond a bound are counted, and pictures wait for the owner to take them.
class Outbox {
 public:
  using Notifier = std::function<void()>;
  // `cancelled`, when set, ends a wait for room: the picture is then dropped.
  Outbox(tavrik_base::Sender<ViewEvent> events, Notifier notifier,
         std::shared_ptr<const std::atomic<bool>> cancelled = nullptr)
      : events_(std::move(events)), notifier_(std::move(notifier)), cancelled_(std::move(cancelled)) {}

  // Waits only with a picture, while as many as the owner may fall behind by wait already. False
  // when the owner's receiving end is gone (the event is dropped).
  bool send(ViewEvent event) const;

 private:
  tavrik_base::Sender<ViewEvent> events_;
  Notifier notifier_;
  std::shared_ptr<const std::atomic<bool>> cancelled_;
};

// The channel of a session's events to its owner, bounded as the Outbox says.
std::pair<tavrik_base::Sender<ViewEvent>, tavrik_base::Receiver<ViewEvent>> event_channel();

// What the owner and the session thread share.
struct ViewShared;

// The counters of the session's link as they stand; all 0 once the session has let go of it.
struct LinkCounters {
  std::uint64_t bytes_received = 0;
  std::uint64_t unknown_frames = 0;
  std::uint64_t rtt_micros = 0;  // 0 until the link has measured a round trip
};

// What became of a chat line offered to the session.
enum class ChatOffer : std::uint8_t {
  sent,  // the link took it, to be written after what waits before it
  full,  // the link has no room now: the other machine is not reading, or a file fills it
};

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
  // Hands a chat line to the link of the signed-in session without waiting, so that what the
  // owner reports as said was said, and nothing piles up behind a machine that does not read.
  // The errors of `command`.
  std::expected<ChatOffer, std::string> offer_chat(std::string text);

  // Offers one input event to the link without waiting. False, and counted as dropped, when
  // there is no link yet or any more, or its queue is full; false and not counted when the event
  // cannot be put on the wire (a key that names nothing).
  bool send_input(const tavrik_pal::input::InputEvent& event);
  // Asks the other machine for a self-contained picture without waiting; nothing without a link,
  // or when the link's queue is full (the next picture that cannot be decoded asks again).
  void request_full_frame();

  // Ends the session and waits for its thread, promptly in every state: while dialling, while
  // waiting for a password and while the session runs. Held input is released on the other
  // machine first, then it is told goodbye. Only the first call does anything.
  void disconnect();

  std::uint64_t dropped_inputs() const;
  LinkCounters link_counters() const;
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
