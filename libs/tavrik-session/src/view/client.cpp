#include "tavrik-session/view/client.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "farewell.hpp"
#include "run.hpp"
#include "shared.hpp"
#include "tavrik-base/thread.hpp"
#include "tavrik-proto/session.hpp"
#include "tavrik-proto/wire.hpp"
#include "transfer/printed.hpp"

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

using tavrik_base::Lane;
using transfer::TransferEvent;

// The classes of lines a flood can leave unshown here, each counted apart.
constexpr Unshown view_lines[] = {Unshown::chat, Unshown::notices, Unshown::files, Unshown::forwarding};

std::size_t view_line_class(Unshown what) { return line_class_of(view_lines, what); }

// How the owner's channel treats each event (tavrik-session/console_queue.hpp). What the other
// machine sends that becomes a line is bounded, and its pointer, grant and recording notices wait
// as their newest; pictures hold the session back, since each is decoded and counted; sign-in,
// the session's start and end, and what the owner asked for (files, ports) are kept.
struct ViewEventTraits {
  using Item = ViewEvent;
  enum Slot : std::size_t { cursor, displays, grant, recording, progress, slots };
  static constexpr std::size_t states = slots;
  static constexpr std::size_t line_classes = std::size(view_lines);

  static Lane lane(const ViewEvent& event) {
    using E = ViewEvent;
    if (const auto* frame = event.as<E::FrameArrived>()) return Lane::held(frame->frame.data.size());
    if (event.is<E::CursorArrived>()) return Lane::state(cursor);
    if (event.is<E::Displays>()) return Lane::state(displays);
    if (event.is<E::PermissionsChanged>()) return Lane::state(grant, console_notices_waiting);
    if (event.is<E::PeerRecording>()) return Lane::state(recording, console_notices_waiting);
    if (const auto* chat = event.as<E::Chat>()) {
      return Lane::line(view_line_class(Unshown::chat), chat->from.size() + chat->text.size() + 8);
    }
    if (const auto* notice = event.as<E::Notice>()) {
      return Lane::line(view_line_class(Unshown::notices), notice->text.size() + 8);
    }
    if (const auto* moved = event.as<E::Transfer>()) {
      if (moved->event.is<TransferEvent::Progress>()) return Lane::state(progress);
      // The console follows the files it asked for to their end: those are never dropped.
      if (moved->request != 0) return Lane::keep();
      return Lane::line(view_line_class(Unshown::files), transfer::printed_size(moved->event));
    }
    if (const auto* tunnel = event.as<E::Tunnel>()) {
      // A port asked for that could not be forwarded is part of how the owner's command ends.
      if (tunnel->not_forwarded) return Lane::keep();
      return Lane::line(view_line_class(Unshown::forwarding), 64);
    }
    if (const auto* marker = event.as<E::NotShown>()) return Lane::marker(view_line_class(marker->what));
    return Lane::keep();
  }

  static void merge(ViewEvent& into, ViewEvent&& later) {
    using E = ViewEvent;
    if (auto* cursor = into.as<E::CursorArrived>()) {
      auto& newer = *later.as<E::CursorArrived>();
      cursor->cursor = std::move(newer.cursor);
      cursor->count += newer.count;
    } else if (auto* grant = into.as<E::PermissionsChanged>()) {
      supersede(*grant, std::move(*later.as<E::PermissionsChanged>()));
    } else if (auto* recording = into.as<E::PeerRecording>()) {
      supersede(*recording, std::move(*later.as<E::PeerRecording>()));
    } else {
      into = std::move(later);  // displays and progress: the newest is all there is to know
    }
  }

  static ViewEvent not_shown(std::size_t line) { return ViewEvent::NotShown{view_lines[line], 0}; }
  static void count_not_shown(ViewEvent& marker, std::uint64_t lines) {
    marker.as<ViewEvent::NotShown>()->count = lines;
  }
};

// Waits for room in slices, so that a disconnect is seen while the owner is not reading.
constexpr auto outbox_room_look = std::chrono::milliseconds(50);

}  // namespace

bool ViewEvent::Ended::ended_by_peer() const {
  // The link gives this reason for the other machine's goodbye, and no other: a closed or reset
  // connection and a silent peer have reasons of their own, or none.
  return reason && reason->starts_with("the peer ended the session");
}

std::pair<tavrik_base::Sender<ViewEvent>, tavrik_base::Receiver<ViewEvent>> event_channel() {
  return tavrik_base::ruled_channel<ViewEvent>(
      std::make_unique<tavrik_base::SheddingRule<ViewEventTraits>>(console_limits));
}

bool Outbox::send(ViewEvent event) const {
  tavrik_base::TrySend sent = tavrik_base::TrySend::full;
  for (;;) {
    sent = events_.send_until(event, std::chrono::steady_clock::now() + outbox_room_look);
    if (sent != tavrik_base::TrySend::full || (cancelled_ && cancelled_->load())) break;
  }
  if (notifier_) notifier_();
  // A picture given up for a disconnect is not the owner gone.
  return sent != tavrik_base::TrySend::disconnected;
}

ViewerClient ViewerClient::connect(ViewOptions options) { return connect_with_notifier(std::move(options), [] {}); }

ViewerClient ViewerClient::connect_with_notifier(ViewOptions options, Outbox::Notifier notifier) {
  ViewerClient client;
  auto [events_tx, events_rx] = event_channel();
  auto [passwords_tx, passwords_rx] = tavrik_base::unbounded_channel<std::optional<std::string>>();
  client.events_ = std::move(events_rx);
  client.passwords_ = std::move(passwords_tx);
  client.shared_ = std::make_shared<ViewShared>();
  client.farewell_ = options.tuning.farewell;
  auto given = std::make_shared<Given>(
      Given{std::move(options), Outbox(std::move(events_tx), std::move(notifier), client.shared_->cancelled),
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

std::expected<ChatOffer, std::string> ViewerClient::offer_chat(std::string text) {
  const auto no_session = [] { return std::unexpected(std::string("there is no session")); };
  if (!shared_) return no_session();
  {
    std::lock_guard lock(shared_->commands_mutex);
    if (!shared_->commands) return no_session();
  }
  auto link = shared_->current_link();
  if (!link) return std::unexpected(std::string("the session has just ended"));
  const tavrik_net::link::Control chat = tavrik_net::link::Control::Chat{std::move(text)};
  auto offered = link->link->try_send(
      tavrik_net::link::Outgoing(tavrik_proto::wire::Channel::Control, chat.kind(), 0, chat.encode()));
  if (!offered) return std::unexpected(std::string("the session has just ended"));
  return *offered == tavrik_net::link::Offer::Queued ? ChatOffer::sent : ChatOffer::full;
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
    // Offered without waiting: the console asks from its own loop, which a host that stops
    // reading must not be able to hold up.
    const tavrik_net::link::Control request = tavrik_net::link::Control::RequestFullFrame{};
    (void)link->link->try_send(
        tavrik_net::link::Outgoing(tavrik_proto::wire::Channel::Control, request.kind(), 0, request.encode()));
  }
}

void ViewerClient::disconnect() {
  if (!shared_) return;
  shared_->end_asked.stamp(std::chrono::steady_clock::now());
  if (shared_->cancelled->exchange(true)) return;
  if (auto link = shared_->current_link()) {
    // The whole end fits in the link's farewell, counted from here; the release and the goodbye
    // each wait for the link no longer than the viewer's own farewell within it.
    const auto end = end_bound(*shared_->end_asked.at(), link->link->farewell());
    if (shared_->signed_in.load()) release_held_input(*link, std::min(end.within(farewell_), end.confirmations_until));
    // A file sent whole is sent only once the host has confirmed it, which it can no longer do
    // after the goodbye; when none waits this returns at once.
    shared_->confirming.wait_settled(end.confirmations_most);
    say_goodbye(*link->link, tavrik_net::link::ByeReason::Closed, "the client ended the session",
                end.within(farewell_), end.asked);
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

LinkCounters ViewerClient::link_counters() const {
  auto link = shared_ ? shared_->current_link() : std::nullopt;
  if (!link) return {};
  const auto& stats = link->link->stats();
  return {stats.bytes_in.load(), stats.unknown.load(), stats.rtt_micros.load()};
}

Permissions ViewerClient::granted() const { return Permissions{shared_ ? shared_->granted.load() : 0u}; }

}  // namespace tavrik_session::view
