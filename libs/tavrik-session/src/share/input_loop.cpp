#include "input_loop.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "access_request.hpp"
#include "host_files.hpp"
#include "host_tunnels.hpp"
#include "tavrik-session/clipboard/sharing.hpp"
#include "tavrik-session/share/describe_input.hpp"

namespace tavrik_session::share {
namespace {

namespace link = tavrik_net::link;
namespace session = tavrik_proto::session;
using link::Control;
using session::Incoming;
using tavrik_pal::input::InputMessage;
using Clock = std::chrono::steady_clock;

constexpr std::string_view not_permitted = "you do not have permission to use the keyboard and mouse on this computer";

// The injector, or why there is none.
std::expected<std::unique_ptr<tavrik_pal::input::InputInjector>, tavrik_pal::PalError> open_injector(
    const tavrik_pal::PlatformBackend* backend) {
  if (backend) return backend->open_injector();
  auto fallback = tavrik_pal::default_backend();
  if (!fallback) return std::unexpected(std::move(fallback.error()));
  return (*fallback)->open_injector();
}

clipboard::Sharing open_sharing(const tavrik_pal::PlatformBackend* backend, bool share) {
  if (!share) return clipboard::Sharing::disabled();
  if (backend) return clipboard::Sharing::open(*backend);
  auto fallback = tavrik_pal::default_backend();
  return fallback ? clipboard::Sharing::open(**fallback) : clipboard::Sharing::disabled();
}

class InputLoop {
 public:
  explicit InputLoop(InputArgs& args)
      : args_(args),
        access_{args.link,   args.grant, args.policy, args.peer, args.events, args.prompt_minimum,
                args.administrator},
        files_(args.link, args.events, args.downloads),
        tunnels_(args.link, args.events) {
    auto injector = open_injector(args.backend.get());
    if (injector) {
      injector_ = std::move(*injector);
    } else if (args.grant.current().has(Permissions::INPUT)) {
      tell(ShareEvent::InputUnavailable{injector.error().text()});
    }
    sharing_ = open_sharing(args.backend.get(), args.share_clipboard);
  }

  void run() {
    while (args_.running->load()) {
      act_on_grant();
      take_commands();
      tunnels_.pass_events();
      look_at_clipboard();
      files_.pump();
      auto event = args_.link->next_event(args_.turn);
      if (!event) continue;
      if (const auto* ended = event->as<link::LinkEvent::Ended>()) {
        if (ended->reason && !ended->reason->empty()) tell(ShareEvent::Info{"link closed: " + *ended->reason});
        args_.running->store(false);
        break;
      }
      handle(std::move(event->as<link::LinkEvent::Received>()->message));
    }
    take_what_arrived();
    finish();
  }

 private:
  void tell(ShareEvent event) const { (void)args_.events.send(std::move(event)); }
  void send(const Control& message) const { (void)args_.link->send_control(message); }

  // The grant only ever changes by a consent thread widening it; the parts that depend on it
  // follow here, once per turn.
  void act_on_grant() {
    const Permissions now = args_.grant.current();
    if (now == acted_) return;
    sharing_.set_permitted(now.has(Permissions::CLIPBOARD));
    tunnels_.set_allowed(now.has(Permissions::TUNNELS));
    files_.on_grant(acted_, now);
    acted_ = now;
  }

  void take_commands() {
    while (auto command = args_.commands.try_recv()) {
      if (const auto* say = command->as<ShareCommand::Say>()) {
        send(Control::Chat{say->text});
      } else if (const auto* offer = command->as<ShareCommand::SendFile>()) {
        files_.offer(offer->path);
      } else if (const auto* cancel = command->as<ShareCommand::CancelTransfer>()) {
        files_.cancel(cancel->id);
      }
    }
  }

  void look_at_clipboard() {
    auto look = sharing_.look(Clock::now());
    if (auto* problem = look.as<clipboard::Look::Problem>()) return tell(ShareEvent::Info{std::move(problem->text)});
    const auto* text = look.as<clipboard::Look::Send>();
    if (!text) return;
    auto frame = session::frame_clipboard(text->text);
    if (!frame) return tell(ShareEvent::Info{"the clipboard text could not be shared: " + frame.error().text()});
    (void)args_.link->send(std::move(*frame));
  }

  // Whether the session is over although its events may still be taken: the link has ended, so
  // an answer would be read by nobody. A viewer that sent requests without reading and left has
  // its queue dropped at once rather than worked through for nobody while the host stays busy.
  bool over() const { return !args_.link->alive() || !args_.running->load(); }

  void handle(Incoming message) {
    if (auto* control = message.as<Incoming::Control>()) return handle_control(control->message);
    if (const auto* input = message.as<Incoming::Input>()) return handle_input(input->message);
    if (auto* text = message.as<Incoming::Clipboard>()) {
      if (!args_.grant.current().has(Permissions::CLIPBOARD)) return;
      // Told once for a run of refusals; the viewer may still bring about a run for every text it
      // sends, should this clipboard take some texts and refuse others.
      if (auto problem = sharing_.apply(text->text)) tell(ShareEvent::Info{std::move(*problem), Unshown::notices});
      return;
    }
    if (auto* files = message.as<Incoming::Files>()) return files_.handle(std::move(files->message), over());
    if (auto* tunnel = message.as<Incoming::Tunnel>()) return tunnels_.handle(std::move(*tunnel), over());
    // Pictures, audio and kinds this build does not know mean nothing here.
  }

  void handle_control(const Control& message) {
    if (message.is<Control::RequestFullFrame>()) {
      args_.link->full_frame_needed().store(true);
    } else if (const auto* request = message.as<Control::AccessRequest>()) {
      // Left queued by a viewer that has gone: the person here would be asked on behalf of
      // nobody, and the answer would be read by nobody.
      if (!over()) answer_access_request(*request, access_);
    } else if (const auto* recording = message.as<Control::Recording>()) {
      tell(ShareEvent::PeerRecording{recording->by, recording->on});
    } else if (const auto* chat = message.as<Control::Chat>()) {
      tell(ShareEvent::Chat{args_.peer.name, chat->text});  // chat needs no permission
    }
  }

  void handle_input(const InputMessage& message) {
    auto& counters = *args_.counters;
    if (!args_.grant.current().has(Permissions::INPUT)) {
      // Letting go of whatever is held is harmless and always allowed: a viewer sends it as it
      // leaves, whether or not it could ever press anything. It is not refused input.
      if (message.is<InputMessage::ReleaseAll>()) {
        if (injector_) (void)injector_->release_all();
        return;
      }
      counters.input_not_permitted.fetch_add(1);
      if (!told_not_permitted_) {
        send(Control::Error{5, std::string(not_permitted)});
        told_not_permitted_ = true;
      }
      // Whatever the peer pressed before it lost input (or pressed without it) must not stay held.
      if (injector_) (void)injector_->release_all();
      return;
    }
    told_not_permitted_ = false;
    if (!injector_) return;

    const auto* event = message.as<InputMessage::Event>();
    auto done = event ? injector_->inject(event->event) : injector_->release_all();
    if (!done) {
      counters.input_refused.fetch_add(1);
      send(Control::Error{3, "input refused: " + done.error().text()});
      return;
    }
    counters.input_injected.fetch_add(1);
    if (args_.trace) tell(ShareEvent::InputTraced{describe_input(message)});
  }

  // The session may be ended from elsewhere (the peer's goodbye seen by the picture loop first)
  // while what the peer sent before that goodbye still waits here: a last chat line typed before
  // it left is shown, a file whose last bytes came before it is kept, as the peer was told, and
  // one whose last chunks it confirmed is reported sent. Only what has already arrived is looked
  // at; input is not injected and requests are not answered once the session is over.
  void take_what_arrived() {
    while (auto event = args_.link->next_event(Clock::duration::zero())) {
      auto* received = event->as<link::LinkEvent::Received>();
      if (!received) return;
      if (auto* files = received->message.as<Incoming::Files>()) {
        files_.handle(std::move(files->message), true);
      } else if (const auto* control = received->message.as<Incoming::Control>()) {
        if (control->message.is<Control::Chat>() || control->message.is<Control::Recording>()) {
          handle_control(control->message);
        }
      }
    }
  }

  void finish() {
    if (injector_) (void)injector_->release_all();
    files_.end();
    tunnels_.close();
  }

  InputArgs& args_;
  SessionAccess access_;
  HostFiles files_;
  HostTunnels tunnels_;
  std::unique_ptr<tavrik_pal::input::InputInjector> injector_;
  clipboard::Sharing sharing_ = clipboard::Sharing::disabled();
  Permissions acted_;               // the grant the parts were last set for
  bool told_not_permitted_ = false;  // the peer knows its input goes nowhere
};

}  // namespace

void input_loop(InputArgs args) {
  InputLoop loop(args);
  loop.run();
}

}  // namespace tavrik_session::share
