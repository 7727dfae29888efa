#include "session.hpp"

#include <fmt/format.h>

#include "farewell.hpp"
#include "side_channels.hpp"
#include "tavrik-session/history.hpp"
#include "tavrik-session/identity.hpp"
#include "tavrik-session/recording/recorder.hpp"

namespace tavrik_session::view {
namespace {

namespace link = tavrik_net::link;
using link::Control;
using tavrik_proto::session::Incoming;

// How a pass of the loop ends.
enum class Pass { go_on, leave };

class Session {
 public:
  Session(Joined joined, Permissions granted, const ViewOptions& options, const Outbox& outbox, ViewShared& shared)
      : joined_(std::move(joined)),
        link_(*joined_.link.link),
        options_(options),
        outbox_(outbox),
        shared_(shared),
        current_(granted),
        sides_(joined_.link, options, outbox, shared.confirming) {}

  void run() {
    start();
    while (!shared_.is_cancelled()) {
      if (pass() == Pass::leave) break;
    }
    finish();
  }

 private:
  void start() {
    shared_.granted.store(current_.bits);
    shared_.signed_in.store(true);
    if (options_.record) start_recording();
    auto [commands, receiver] = tavrik_base::unbounded_channel<ViewCommand>();
    commands_ = std::move(receiver);
    {
      std::lock_guard lock(shared_.commands_mutex);
      shared_.commands = std::move(commands);
    }
    started_ = history::Entry::now();
    const auto& established = link_.established();
    outbox_.send(ViewEvent::Connected{SessionInfo{
        established.session_id, joined_.peer, current_, established.version,
        (established.capabilities & Permissions::INPUT) != 0 && current_.has(Permissions::INPUT), true}});
    sides_.start(current_);
  }

  void start_recording() {
    auto created = recording::Recorder::create(*options_.record, recording::Role::Viewer, joined_.peer.name);
    if (!created) {
      outbox_.send(ViewEvent::Failed{fmt::format("not recording: {}", created.error())});
      return;
    }
    recorder_.emplace(std::move(*created));
    (void)link_.send_control(Control::Recording{true, identity::machine_name()});
    outbox_.send(ViewEvent::OwnRecording{options_.record->string()});
  }

  // Pictures are recorded as they arrived; a recording that fails once is given up.
  void record(std::span<const std::uint8_t> picture, bool self_contained) {
    if (!recorder_) return;
    if (auto recorded = recorder_->frame(picture, self_contained); !recorded) {
      stop_recording(std::move(recorded.error()));
    }
  }
  // The owner hears which file and why: a recording it asked for is not being made.
  void stop_recording(std::string why) {
    recorder_.reset();
    outbox_.send(ViewEvent::OwnRecording{std::move(why), true});
  }

  Pass pass() {
    while (auto command = commands_.try_recv()) carry_out(std::move(*command));
    sides_.turn();
    auto event = link_.next_event(options_.tuning.session_turn);
    if (!event) {
      if (link_.alive()) return Pass::go_on;
      // The link's threads clear the flag an instant before they tell why: take that too.
      event = link_.next_event(options_.tuning.session_turn);
      if (!event || !event->is<link::LinkEvent::Ended>()) return Pass::leave;
    }
    if (const auto* ended = event->as<link::LinkEvent::Ended>()) {
      // A disconnect ends the session quietly, although its goodbye ends the link too.
      if (!shared_.is_cancelled()) outbox_.send(ViewEvent::Ended{ended->reason});
      return Pass::leave;
    }
    return handle(std::move(event->as<link::LinkEvent::Received>()->message));
  }

  void carry_out(ViewCommand command) {
    if (const auto* say = command.as<ViewCommand::Say>()) {
      (void)link_.send_control(Control::Chat{say->text});
      return;
    }
    sides_.command(std::move(command));
  }

  Pass handle(Incoming message) {
    if (auto* control = message.as<Incoming::Control>()) {
      handle_control(std::move(control->message));
      return Pass::go_on;
    }
    if (auto* video = message.as<Incoming::Video>()) {
      if (auto* frame = video->message.as<tavrik_proto::video::VideoMessage::Frame>()) {
        const auto& meta = frame->meta;
        record(frame->data, meta.self_contained);
        if (!outbox_.send(ViewEvent::FrameArrived{ReceivedFrame{std::move(frame->data), meta.sequence,
                                                                meta.capture_age_micros, meta.self_contained}})) {
          return Pass::leave;
        }
      } else if (auto* cursor = video->message.as<tavrik_proto::video::VideoMessage::Cursor>()) {
        if (!outbox_.send(ViewEvent::CursorArrived{std::move(cursor->state)})) return Pass::leave;
      }
      return Pass::go_on;
    }
    if (message.is<Incoming::Tunnel>() || message.is<Incoming::Clipboard>() || message.is<Incoming::Files>()) {
      sides_.incoming(std::move(message));
    }
    return Pass::go_on;
  }

  void handle_control(Control message) {
    if (auto* displays = message.as<Control::Displays>()) {
      outbox_.send(ViewEvent::Displays{std::move(displays->displays)});
    } else if (auto* error = message.as<Control::Error>()) {
      outbox_.send(ViewEvent::Notice{std::move(error->detail), error->code});
    } else if (auto* decision = message.as<Control::AccessDecision>()) {
      shared_.granted.store(decision->granted.bits);
      if (decision->granted != current_) {
        current_ = decision->granted;
        sides_.grant_changed(current_);
      }
      outbox_.send(ViewEvent::PermissionsChanged{decision->granted});
      if (!decision->detail.empty()) outbox_.send(ViewEvent::Notice{std::move(decision->detail), 0});
    } else if (auto* recording = message.as<Control::Recording>()) {
      outbox_.send(ViewEvent::PeerRecording{std::move(recording->by), recording->on});
    } else if (auto* chat = message.as<Control::Chat>()) {
      outbox_.send(ViewEvent::Chat{joined_.peer.name, std::move(chat->text)});
    }
  }

  // The owner ended the session while a file sent whole waits for the host's confirmations: they
  // are taken, with whatever else of the files arrives, until none waits, the link ends or the
  // end's time for them is up (sooner when they come too slowly to be in by its last moment). The
  // owner says goodbye once this is settled (or its own wait is up).
  void settle_files(const EndBound& end) {
    EndBound::Pace pace{std::chrono::steady_clock::now(), sides_.owed(), 0, transfer::chunk_size};
    while (shared_.is_cancelled() && sides_.confirming() && link_.alive()) {
      const auto now = std::chrono::steady_clock::now();
      pace.owed_now = sides_.owed();
      if (!end.waits_for_confirmations(now, pace)) break;
      const auto left = end.confirmations_most - now;
      auto event = link_.next_event(std::min<Duration>(options_.tuning.session_turn, left));
      if (!event) continue;
      auto* received = event->as<link::LinkEvent::Received>();
      if (!received) break;
      if (received->message.is<Incoming::Files>()) sides_.incoming(std::move(received->message));
    }
    shared_.confirming.set(false);
  }

  void finish() {
    // An end the owner asked for counts from the asking, as its own steps in `disconnect` do; any
    // other end (the link's, the owner's events given up) from now.
    const auto now = std::chrono::steady_clock::now();
    const auto asked = shared_.is_cancelled() ? shared_.end_asked.at().value_or(now) : now;
    const EndBound end = end_bound(asked, link_.farewell());
    settle_files(end);
    // What the recorder still holds is written out now, so that a failure there is heard of.
    if (recorder_) {
      if (auto finished = recorder_->finish(); !finished) stop_recording(std::move(finished.error()));
    }
    recorder_.reset();
    release_held_input(joined_.link, end.within(options_.tuning.farewell));
    {
      std::lock_guard lock(shared_.commands_mutex);
      shared_.commands.reset();
    }
    sides_.end();
    if (options_.history) write_history();
    say_goodbye(link_, link::ByeReason::Closed, "the client ended the session", end.within(options_.tuning.farewell),
                end.asked);
    shared_.set_link(std::nullopt);
  }

  void write_history() {
    const std::uint64_t now = history::Entry::now();
    const auto& peer = joined_.peer;
    history::Entry entry{started_,
                         history::Way::Out,
                         peer.short_id,
                         peer.name,
                         peer.address,
                         peer.path,
                         now > started_ ? now - started_ : 0,
                         Permissions{shared_.granted.load()},
                         history::Ending::Ended,
                         {}};
    if (auto written = history::append(*options_.history, entry); !written) {
      outbox_.send(ViewEvent::Failed{fmt::format("the history was not written: {}", written.error().text())});
    }
  }

  Joined joined_;
  link::Link& link_;
  const ViewOptions& options_;
  const Outbox& outbox_;
  ViewShared& shared_;
  Permissions current_;
  tavrik_base::Receiver<ViewCommand> commands_;
  std::uint64_t started_ = 0;
  SideChannels sides_;
  std::optional<recording::Recorder> recorder_;
};

}  // namespace

void run_session(Joined joined, Permissions granted, const ViewOptions& options, const Outbox& outbox,
                 ViewShared& shared) {
  Session(std::move(joined), granted, options, outbox, shared).run();
}

}  // namespace tavrik_session::view
