// `tavrik connect`: works out which machine is meant and how to reach it, starts the viewer
// session, drives its console until the time is up or the session ends, and reports what the
// path achieved.

#include <fmt/format.h>

#include <system_error>

#include "commands/same_file.hpp"
#include "commands/saved_store.hpp"
#include "commands/setup_common.hpp"
#include "connect/console.hpp"
#include "connect/setup.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-base/thread.hpp"
#include "commands.hpp"
#include "tavrik-cli/console.hpp"
#include "format.hpp"
#include "stop_signals.hpp"
#include "tavrik-session/history.hpp"
#include "tavrik-session/installation.hpp"
#include "tavrik-session/picture/bitmap.hpp"
#include "tavrik-session/secrets.hpp"
#include "tavrik-session/transfer/paths.hpp"
#include "tavrik-session/view/client.hpp"
#include "tavrik-session/view/downloads.hpp"
#include "usage.hpp"

namespace tavrik::connect {
namespace {

using namespace std::chrono_literals;
namespace view = tavrik_session::view;
using tavrik_session::secrets::Saved;
using tavrik_session::secrets::Secrets;

// The console's view of the viewer client.
class ClientLink final : public SessionLink {
 public:
  explicit ClientLink(view::ViewerClient& client) : client_(client) {}
  std::expected<ViewEvent, tavrik_base::RecvError> next_event(Clock::time_point deadline) override {
    return client_.events().recv_until(deadline);
  }
  void submit_password(std::optional<std::string> password) override { client_.submit_password(std::move(password)); }
  std::expected<void, std::string> command(ViewCommand command) override { return client_.command(std::move(command)); }
  std::expected<view::ChatOffer, std::string> offer_chat(std::string text) override {
    return client_.offer_chat(std::move(text));
  }
  bool send_input(const tavrik_pal::input::InputEvent& event) override { return client_.send_input(event); }
  void request_full_frame() override { client_.request_full_frame(); }
  LinkCounters counters() const override { return client_.link_counters(); }

 private:
  view::ViewerClient& client_;
};

std::string labelled(std::string_view label, std::string_view value) {
  return format::labelled(label, value, format::kBannerColumn);
}

std::filesystem::path downloads_for(const ConnectOptions& options, const tavrik_session::settings::Settings& settings) {
  if (options.downloads) return *options.downloads;
  if (auto saved = tavrik_base::trim(settings.downloads); !saved.empty()) return std::filesystem::path(std::string(saved));
  return tavrik_session::transfer::default_downloads();
}

// With --chat: typed lines arrive from a reader thread of their own, a bounded few waiting.
std::optional<ChatLines> start_chat() {
  auto [lines_tx, lines_rx] = chat_channel();
  auto reader = tavrik_base::spawn([lines = std::move(lines_tx)]() mutable { console::stdin_lines(std::move(lines)); });
  if (!reader) {
    console::line(labelled("chat", "not available: " + reader.error().text()));
    return std::nullopt;
  }
  reader->detach();
  console::line(labelled("chat", fmt::format("type a line and press enter; {} ends it", kEndOfInput)));
  return std::move(lines_rx);
}

// How long the session was watched, from the moment it was let in; at least a millisecond.
float watched_seconds(Clock::time_point from, Clock::time_point to) {
  return std::max(std::chrono::duration<float>(to - from).count(), 0.001f);
}

// A machine's identifier is looked for only through relays.
std::string no_relay_for(std::string_view address, bool relays_left_out) {
  return fmt::format("{} is read as a machine's identifier, and a machine is found by its identifier only through a "
                     "relay, {}. Pass --relay host:port to ask one, or give the machine's address with its port, "
                     "such as 192.168.1.50:7707.",
                     address, relays_left_out ? "which --no-relays leaves out" : "and none is set up");
}

// Why a bitmap cannot be saved at `save`, or nothing when it can: the folders above it are made
// as --record makes its own, so only a place that is not a file's, or a folder that cannot be
// made or written, is refused. A full disk still shows only as the bitmap is written.
std::optional<std::string> save_problem(const std::string& save, const std::optional<std::string>& record) {
  namespace fs = std::filesystem;
  const fs::path path(save);
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    return fmt::format("--save {} is a folder: it needs the name of the bitmap file to write, such as {}", save,
                       (path / "screen.bmp").string());
  }
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (auto problem = tavrik_session::view::folder_problem(folder, "folder")) {
    return fmt::format("--save {} cannot be written: {}", save, *problem);
  }
  if (record) {
    if (same_file(save, *record)) {
      return fmt::format("--save and --record both name {}: the bitmap would be written over the recording", save);
    }
  }
  return std::nullopt;
}

// What the command line asks for that cannot be done whatever the other machine says: an empty
// file name, a chat message empty or longer than one carries, an empty text to type, a bitmap
// that cannot be saved where it is asked, a downloads folder that cannot take files, files asked
// for that this machine is set not to accept.
std::optional<std::string> cannot_be_done(const ConnectOptions& options, const std::filesystem::path& downloads,
                                          const tavrik_session::settings::Settings& settings) {
  for (const auto& path : options.send) {
    if (path.empty()) return "--send was given an empty name: it needs a file on this machine";
  }
  for (const auto& path : options.get) {
    if (tavrik_base::trim(path).empty()) return "--get was given an empty name: it needs a file on the other machine";
  }
  if (options.say) {
    if (tavrik_base::trim(*options.say).empty()) return "--say was given nothing to say";
    if (auto refused = chat_too_long(*options.say)) {
      return fmt::format("--say cannot be sent: {}. Send it in parts, or a line at a time with --chat.", *refused);
    }
  }
  if (options.type_text && options.type_text->empty()) return "--type was given nothing to type";
  if (options.save) {
    if (auto problem = save_problem(*options.save, options.record)) return problem;
  }
  if (!options.get.empty() && !settings.accept_files) {
    return "--get cannot fetch anything: this machine is set not to accept files (accept-files no in its settings)";
  }
  if (!options.get.empty()) {
    if (auto problem = tavrik_session::view::downloads_problem(downloads)) {
      return fmt::format("{}, so nothing fetched with --get could land there. Pass --downloads with a folder this "
                         "account can write to.",
                         *problem);
    }
  }
  return std::nullopt;
}

// The report, the bitmap and why the link closed.
Outcome report(const ConnectStats& stats, float seconds, const LinkCounters& link,
               const std::optional<std::string>& save, const std::optional<std::string>& ended) {
  for (const auto& line : report_lines(stats, seconds, link)) console::line(line);
  if (save) {
    console::line();
    const auto& decoder = stats.decoder;
    if (decoder.width() != 0 && decoder.complete()) {
      // Its folder is made as --record makes its own (it was found makeable before dialling).
      const std::filesystem::path folder = std::filesystem::path(*save).parent_path();
      if (std::error_code made; !folder.empty() && !std::filesystem::create_directories(folder, made) && made) {
        return failure(fmt::format("cannot create {}: {}", folder.string(), made.message()));
      }
      auto written = tavrik_session::picture::write_bitmap(*save, decoder.surface(), decoder.width(), decoder.height());
      if (!written) return failure(written.error());
      console::linef("  wrote {}, {}x{} from the remote screen", *save, decoder.width(), decoder.height());
    } else {
      console::line("  nothing saved: no complete surface was received");
    }
  }
  if (ended) {
    console::line();
    console::line("the link closed: " + *ended);
  }
  return {};
}

}  // namespace

Outcome run(const ConnectOptions& options) {
  // Ctrl+C (and SIGTERM, SIGHUP) ends the session as the watch's end does: the host told, the
  // recording finished, the history written and the report printed.
  console::end_in_order_on_signals();
  const std::string_view address = tavrik_base::trim(options.address);
  if (address.empty()) return failure("connect needs an address, such as `tavrik connect 192.168.1.5:7707`");
  auto installation = tavrik_session::Installation::load(setup::data_folder(options.data_dir));
  if (!installation) return failure(installation.error().text());
  const auto& settings = installation->settings;
  const auto& identity = installation->identity;

  std::optional<DeviceId> expected;
  if (options.expect) {
    auto parsed = parse_expect(*options.expect);
    if (!parsed) return failure(parsed.error());
    expected = *parsed;
  }
  const Secrets secrets = Secrets::load(installation->secrets_path(), *identity, installation->folder_text());
  const std::optional<std::uint64_t> number = DeviceId::parse_short_id(address);
  if (number && !options.password && !options.expect) expected = saved_machine(secrets, *number);

  std::vector<TunnelSpec> tunnels;
  for (const auto& spec : options.tunnels) {
    auto parsed = parse_tunnel(spec);
    if (!parsed) return failure(parsed.error());
    tunnels.push_back(std::move(*parsed));
  }
  const std::filesystem::path downloads = downloads_for(options, settings);
  if (auto refused = cannot_be_done(options, downloads, settings)) return failure(*refused);

  console::linef("connecting to {} ...", options.address);
  console::line(labelled("this computer", identity->device_id.short_id()));
  std::optional<std::uint64_t> target = number;
  if (expected) {
    console::line(labelled("expecting", expected->short_id()));
    target = expected->short_id_number();
  }
  const std::vector<std::string> relays = relay_list(settings, options.use_saved_relays, options.relays);

  std::string dial;
  bool remembered = false;
  if (!number) {
    dial = options.address;
  } else if (expected) {
    if (auto last = last_reached(tavrik_session::history::read(installation->history_path()), *number)) {
      dial = *last;
      remembered = true;
      console::line(labelled("trying first", dial + ", where it was last reached"));
    }
  }

  if (number && dial.empty() && relays.empty()) {
    return failure(no_relay_for(options.address, !options.use_saved_relays));
  }

  std::optional<Saved> saved;
  if (expected) {
    if (auto entry = secrets.entries.find(expected->fingerprint()); entry != secrets.entries.end()) {
      saved = entry->second;
    }
  }
  std::optional<std::string> password = options.password;
  if (!password && saved && saved->password) {
    password = saved->password;
    console::line(labelled("password", "using the one saved for this machine"));
  }
  // A machine reached by its address has its saved entry looked up once its key is proven.
  SavedLookup saved_for;
  if (!expected) {
    saved_for = [entries = std::make_shared<const std::map<std::string, Saved>>(secrets.entries)](
                    const DeviceId& id) -> std::optional<Saved> {
      if (auto entry = entries->find(id.fingerprint()); entry != entries->end()) return entry->second;
      return std::nullopt;
    };
  }

  view::ViewOptions view_options;
  view_options.target = target;
  view_options.address = dial;
  view_options.address_remembered = remembered;
  view_options.relays = relays;
  view_options.downloads = downloads;
  view_options.tunnels = std::move(tunnels);
  view_options.password = password;
  if (saved_for && !password) {
    view_options.saved_password = [saved_for](const DeviceId& id) -> std::optional<std::string> {
      auto entry = saved_for(id);
      return entry ? entry->password : std::nullopt;
    };
  }
  if (options.record) view_options.record = *options.record;
  if (settings.history) view_options.history = installation->history_path();
  view_options.identity = identity;
  view_options.want = wanted(options.view_only, !options.tunnels.empty());
  view_options.expect = expected;
  view_options.connect_timeout = 10s;
  view_options.prompt_wait = 120s;
  view_options.password_wait = 180s;
  view_options.accept_files = settings.accept_files;
  view_options.share_clipboard = settings.share_clipboard;
  auto client = view::ViewerClient::connect(std::move(view_options));

  ConsoleOptions console_options{options.say, options.ls,  options.send,         options.send_to,
                                 options.get, options.type_text, options.sign_in, options.save_password,
                                 password,    saved,       saved_for,
                                 {}};
  const tavrik_session::Installation& here = *installation;
  console_options.keep_password = [&here](const DeviceId& id, const std::string& kept)
      -> std::expected<void, std::string> {
    // Changed as the store is when this command's turn to write comes: another command may have
    // saved something meanwhile.
    auto written = saved::update_keeping_unreadable(here.secrets_path(), *here.identity, here.folder_text(),
                                                    [&](Secrets& store) {
                                                      store.remember(id, Saved{kept, std::nullopt, std::nullopt});
                                                      return true;
                                                    });
    if (!written) return std::unexpected(written.error());
    return {};
  };
  ConnectConsole connect_console(
      std::move(console_options), [](std::string_view line) { console::line(line); },
      [](std::string_view question) { return console::ask(std::string(question) + "\n", true); });
  if (options.chat) {
    if (auto lines = start_chat()) connect_console.chat_from(std::move(*lines));
  }

  ClientLink link(client);
  const LoopEnd end = connect_console.run(link, watch_for(options.seconds));
  if (end.fatal) return failure(*end.fatal);
  const float seconds = watched_seconds(end.connected_at.value_or(Clock::now()), Clock::now());
  // Read before the session lets go of its link.
  const LinkCounters counters = link.counters();
  // The session ends here (it may have already); what it says as it ends is printed before the
  // report: the transfers it cut off, and a history it could not write.
  client.disconnect();
  connect_console.finish(link);
  auto reported = report(connect_console.stats(), seconds, counters, options.save, end.ended);
  if (!reported) return reported;
  if (auto undone = connect_console.unfinished()) return failure(*undone);
  return {};
}

}  // namespace tavrik::connect
