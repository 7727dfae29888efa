// `tavrik host`: settles this run's passwords and policy, chooses the display, listens, prints the
// banner and starts the share server; then the console drives it until it ends.

#include <fmt/format.h>

#include <variant>

#include "commands/display_choice.hpp"
#include "commands/setup_common.hpp"
#include "console.hpp"
#include "settle.hpp"
#include "stop_signals.hpp"
#include "usage.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-base/thread.hpp"
#include "commands.hpp"
#include "tavrik-cli/console.hpp"
#include "format.hpp"
#include "tavrik-net/ip_address.hpp"
#include "tavrik-pal/null_backend.hpp"
#include "tavrik-session/identity.hpp"
#include "tavrik-session/installation.hpp"
#include "tavrik-session/share/reachability.hpp"
#include "tavrik-session/share/server.hpp"
#include "tavrik-session/transfer/paths.hpp"

namespace tavrik::host {
namespace {

namespace share = tavrik_session::share;
using namespace std::chrono_literals;

// The console's view of the running server.
class HandleLink final : public ServerLink {
 public:
  explicit HandleLink(share::ShareHandle& handle) : handle_(handle) {}
  std::expected<ShareEvent, tavrik_base::RecvError> next_event(Clock::time_point deadline) override {
    return handle_.events().recv_until(deadline);
  }
  bool stopped() const override { return handle_.stopped(); }
  std::expected<void, std::string> command(ShareCommand command) override { return handle_.command(std::move(command)); }
  void end_session(share::SessionEnder by) override { handle_.end_session(by); }

 private:
  share::ShareHandle& handle_;
};

std::filesystem::path downloads_for(const HostOptions& options, const tavrik_session::settings::Settings& settings) {
  if (options.downloads) return *options.downloads;
  if (auto saved = tavrik_base::trim(settings.downloads); !saved.empty()) return std::filesystem::path(std::string(saved));
  return tavrik_session::transfer::default_downloads();
}

// The capturer only lists the displays here; the server opens its own.
std::expected<tavrik_pal::capture::CaptureTarget, CommandError> display_for(const HostOptions& options) {
  auto capturer = tavrik_pal::backend::null::NullBackend{}.open_capturer();
  if (!capturer) return failure(capturer.error().text());
  auto targets = (*capturer)->enumerate();
  if (!targets) return failure(targets.error().text());
  return choose_display(*targets, options.display);
}

std::vector<std::string> connect_targets(std::uint16_t port) {
  std::vector<std::string> targets;
  for (const auto& address : tavrik_session::local_addresses()) {
    targets.push_back(tavrik_net::ip::text_with_port(address, port));
  }
  return targets;
}

// With --chat: typed lines arrive on the returned receiver from a reader thread of their own.
std::optional<tavrik_base::Receiver<std::string>> start_chat() {
  auto [lines_tx, lines_rx] = tavrik_base::unbounded_channel<std::string>();
  auto reader = tavrik_base::spawn([lines = std::move(lines_tx)]() mutable { console::stdin_lines(std::move(lines)); });
  if (!reader) {
    console::line(format::labelled("chat", "not available: " + reader.error().text(), format::kBannerColumn));
    console::line();
    return std::nullopt;
  }
  reader->detach();
  console::line(format::labelled("chat", "type a line and press enter; it goes to whoever is watching",
                                 format::kBannerColumn));
  // The end of input ends the reader alone: the host goes on sharing, and a question typed at a
  // terminal after it is still read.
  console::line(format::labelled("", fmt::format("{} ends the chat, not the host; Ctrl+C stops the host", kEndOfInput),
                                 format::kBannerColumn));
  console::line();
  return std::move(lines_rx);
}

}  // namespace

Outcome run(const HostOptions& options) {
  auto installation = tavrik_session::Installation::load(setup::data_folder(options.data_dir));
  if (!installation) return failure(installation.error().text());
  if (installation->settings_problem) console::line("note: " + *installation->settings_problem);
  const auto& settings = installation->settings;

  const std::string_view configured_name = tavrik_base::trim(settings.name);
  std::string note = configured_name.empty() ? tavrik_session::identity::machine_name() : std::string(configured_name);
  auto policy = policy_for(settings, installation->peers, options, std::move(note));
  if (!policy) return std::unexpected(policy.error());
  const std::optional<std::string> one_time =
      policy->one_time ? std::optional<std::string>(policy->one_time->text) : std::nullopt;
  const Admission admission = admission_of(*policy);

  share::ShareOptions share_options;
  share_options.bind = options.bind;
  share_options.relays = relay_list(settings, options);
  share_options.downloads = downloads_for(options, settings);
  share_options.display = options.display;
  if (options.record) share_options.record = *options.record;
  if (settings.history) share_options.history = installation->history_path();
  share_options.handshake = 10s;
  share_options.sign_in = 180s;
  share_options.identity = installation->identity;
  share_options.policy = tavrik_session::policy::Policy(std::move(*policy));
  share_options.fps = options.fps;
  share_options.sessions = options.sessions;
  share_options.map_port = true;
  share_options.find_address = true;
  share_options.trace_input = options.trace_input;
  share_options.share_clipboard = settings.share_clipboard;

  auto target = display_for(options);
  if (!target) return std::unexpected(target.error());
  auto listening = listen_on(listen_text(options.bind));
  if (!listening) return failure(listening.error().text());
  const auto display = share::SharedDisplay::from_target(*target);

  const auto& id = installation->identity->device_id;
  const std::uint16_t port = listening->address.port();
  for (const auto& line : banner_lines(BannerFacts{tavrik_session::identity::machine_name(), id.short_id(),
                                                   id.fingerprint(), listening->address.text(), share_options.relays,
                                                   display.id, display.bounds.width, display.bounds.height, one_time,
                                                   options.yes, connect_targets(port), port, admission})) {
    console::line(line);
  }

  const Grants grants = grants_for(settings, options.accept_input);
  const std::vector<std::string> relays = share_options.relays;
  // From here on there is a session worth ending in order: Ctrl+C, SIGTERM or SIGHUP ends it
  // (the viewer told, the recording finished, the history written, the summary printed) before
  // the host stops; a second one stops it at once.
  console::end_in_order_on_signals();
  auto handle = share::ShareServer::spawn(std::move(share_options), std::move(listening->socket), listening->address,
                                          display);
  HostConsole host_console(ConsoleOptions{options.send, options.yes, options.follow_desktop, grants.yes_set},
                           [](std::string_view line) { console::line(line); }, console::standard_input());
  host_console.relays_are(relays);
  if (options.chat) {
    if (auto lines = start_chat()) host_console.chat_from(std::move(*lines));
  }
  HandleLink link(handle);
  Outcome outcome = host_console.run(link);
  // Dropping the handle joins the session's threads, which may be held for good by what held
  // the session (a recording on a file that takes nothing): the host leaves without them.
  if (host_console.left_a_session()) console::exit_now(console::status_for_signal(console::stop_signal()));
  return outcome;
}

}  // namespace tavrik::host
