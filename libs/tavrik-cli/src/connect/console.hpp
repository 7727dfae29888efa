#pragma once
// The console of `tavrik connect`: while the viewer session runs it prints what happens, asks
// for a password when the other machine wants one, carries out what the options ask once the
// session is in, types the saved sign-in once the picture is whole, and counts every picture for
// the report.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stats.hpp"
#include "tavrik-base/channel.hpp"
#include "stdin_reader.hpp"
#include "stop_signals.hpp"
#include "tavrik-crypto/identity.hpp"
#include "tavrik-pal/input.hpp"
#include "tavrik-proto/wire.hpp"
#include "tavrik-session/secrets.hpp"
#include "tavrik-session/view/events.hpp"

namespace tavrik::connect {

using Clock = std::chrono::steady_clock;
using tavrik_session::view::ViewCommand;
using tavrik_session::view::ViewEvent;

// What the console needs of the running session: the viewer client in the program, a stand-in
// in tests.
class SessionLink {
 public:
  virtual ~SessionLink() = default;
  // The next event; `disconnected` once the session thread is gone and everything was read.
  virtual std::expected<ViewEvent, tavrik_base::RecvError> next_event(Clock::time_point deadline) = 0;
  virtual void submit_password(std::optional<std::string> password) = 0;
  virtual std::expected<void, std::string> command(ViewCommand command) = 0;
  // Hands a chat line to the link without waiting (ViewerClient::offer_chat).
  virtual std::expected<tavrik_session::view::ChatOffer, std::string> offer_chat(std::string text) = 0;
  virtual bool send_input(const tavrik_pal::input::InputEvent& event) = 0;
  virtual void request_full_frame() = 0;
  virtual LinkCounters counters() const = 0;
};

// Saves `password` for the machine `id` in this installation's saved passwords; the error text
// when it could not.
using PasswordKeeper =
    std::function<std::expected<void, std::string>(const tavrik_crypto::identity::DeviceId& id, const std::string&)>;

// Asks the question (one line, without its line feed) and reads the answer.
using PasswordPrompt = std::function<console::ReadLine(std::string_view question)>;

// What this installation has saved for a machine, looked up by the key it proved.
using SavedLookup =
    std::function<std::optional<tavrik_session::secrets::Saved>(const tavrik_crypto::identity::DeviceId& id)>;

struct ConsoleOptions {
  std::optional<std::string> say;
  std::optional<std::string> ls;
  std::vector<std::string> send;
  std::optional<std::string> send_to;
  std::vector<std::string> get;
  std::optional<std::string> type_text;
  bool sign_in = false;
  bool save_password = false;
  // The password the session was given: --password, else the saved one.
  std::optional<std::string> password;
  // What is saved for the expected machine, when there is one.
  std::optional<tavrik_session::secrets::Saved> saved;
  // Without an expected machine, what is saved for the machine that answered, once it proved its
  // key (the session then uses its password too).
  SavedLookup saved_for;
  PasswordKeeper keep_password;
  // The signal that asked the command to end in order, or 0 (`console::stop_signal`).
  std::function<int()> stop_signal = console::stop_signal;
};

// Why the loop ended.
struct LoopEnd {
  // The command fails with this text (NotAuthorised, Failed, or a session that ended before it
  // was let in); no report.
  std::optional<std::string> fatal;
  // The session ended: the reason the report closes with.
  std::optional<std::string> ended;
  // When the session was let in (the first Connected); the watch and the report count from here.
  std::optional<Clock::time_point> connected_at;
  // Neither side ended the session, and the watch had not run out: the connection under it was
  // lost, which fails the command after the report.
  bool lost = false;
};

// Why a connection was lost when the link gave no reason: the other machine closed it without
// ending the session (it crashed, or the network between went away). Through a relay the close
// may as well be the relay's (it stopped, or dropped the pair), which this end cannot tell apart.
inline constexpr std::string_view kConnectionLost = "the other machine closed it without ending the session";
inline constexpr std::string_view kRelayedConnectionLost =
    "the other machine or the relay between closed it without ending the session";

// Lines typed for the chat that wait to go out (before the session is up, or while the other
// machine is not taking them), and their bytes; lines typed past that are not kept, only counted.
inline constexpr std::size_t kHeldChatLines = 64;
inline constexpr std::size_t kHeldChatBytes = 64 * 1024;

// Lines typed for the chat, as the reader thread sends them, waiting for the console within the
// bounds above.
struct ChatLines {
  tavrik_base::Receiver<std::string> lines;
  // Lines not kept since the chat began.
  std::shared_ptr<const std::atomic<std::uint64_t>> not_kept;
};
std::pair<tavrik_base::Sender<std::string>, ChatLines> chat_channel();

// The request number the console gives the listing --ls asks for (files take 1, 2, …).
inline constexpr std::uint64_t kListingRequest = UINT64_MAX;

// The question of the password prompt.
inline constexpr std::string_view kPasswordQuestion = "  that computer wants a password. Type it and press Enter:";

// The bytes one chat message carries, and one typed text: a longer chat line is refused, since it
// would be cut; a longer text is typed as several, so that all of it arrives.
inline constexpr std::size_t kChatBytes = tavrik_proto::wire::kText4096;
inline constexpr std::size_t kTextBytes = tavrik_proto::wire::kText4096;

// Why `text` cannot go as one chat message, or nothing when it can.
std::optional<std::string> chat_too_long(std::string_view text);

// Types the saved sign-in into the other machine: the name (when saved), Tab, the password and
// Enter; prints what it did.
void sign_in(SessionLink& session, const std::optional<tavrik_session::secrets::Saved>& saved,
             const std::function<void(std::string_view)>& print);

class ConnectConsole {
 public:
  ConnectConsole(ConsoleOptions options, std::function<void(std::string_view)> print, PasswordPrompt prompt);

  // Lines typed for the chat, as `stdin_lines` sends them. The end of them ends the session.
  void chat_from(ChatLines lines) { chat_ = std::move(lines); }

  // Runs until the session ends or fails, until `watch` has passed since it was let in (none: until
  // it ends), until a signal asks the command to stop, or until the chat's input ends. Before it
  // is let in, signing in takes as long as its own limits allow.
  LoopEnd run(SessionLink& session, std::optional<Clock::duration> watch);

  // One event; what ended the loop, when it did.
  std::optional<LoopEnd> handle(ViewEvent event, SessionLink& session);

  // After the loop, once the session is told to end: prints what the session still says as it
  // ends (the transfers it cuts off, a history it could not write) until its events close. Past
  // `patience` the lines still waiting are counted rather than printed.
  void finish(SessionLink& session, Clock::duration patience = std::chrono::seconds(1));

  // Each --send and --get that did not complete, with why, as the command's error; none when all
  // did.
  std::optional<std::string> incomplete_transfers() const;

  // Everything the command line asked for that was not done (the recording, a forwarded port, the
  // chat message, the listing, the text to type, the files), with why, as the command's error,
  // after a connection that was lost; none when all of it was done and the session ended well.
  std::optional<std::string> unfinished() const;

  // What the pictures added up to, once the one under way (if any) is painted.
  const ConnectStats& stats();

 private:
  void send_chat(SessionLink& session);
  // Hands a line to the link; false when the link has no room for it now.
  bool say(SessionLink& session, const std::string& line);
  void drop_held_chat();
  // As the loop ends: the line that says how many typed chat lines were not sent (not kept, or
  // still waiting), when there are any.
  void tell_unsent_chat();
  // The signal that asks the command to stop, or 0.
  int stop_signal() const { return options_.stop_signal ? options_.stop_signal() : 0; }
  // The loop ends early, for `why` ("--seconds ran out"): what was under way was cut by it.
  void cut_short(std::string why);
  LoopEnd stopped(int signal);
  void transfer(const ViewEvent::Transfer& event);
  void secured(const tavrik_session::policy::PeerSummary& peer);
  void password_wanted(const ViewEvent::PasswordWanted& wanted, SessionLink& session);
  void connected(const tavrik_session::view::SessionInfo& info, SessionLink& session);
  void save_password(const tavrik_session::policy::PeerSummary& peer);
  void first_actions(SessionLink& session);
  void displays(const ViewEvent::Displays& event);
  void frame(ViewEvent::FrameArrived& event, SessionLink& session);
  void painted(const Painter::Painted& outcome, SessionLink& session);
  void typing_step(SessionLink& session);
  // A notice the host sends when the text typed into it went nowhere.
  void input_refused(const ViewEvent::Notice& notice);
  void type_text(SessionLink& session);
  // The events that only print; those that tell of something asked for and not done are kept.
  void print_only(const ViewEvent& event);
  // Whether the event tells of something asked for and not done (which print_only keeps).
  static bool undoes(const ViewEvent& event);
  std::vector<std::string> transfer_failures() const;
  std::string not_listed() const;  // "{--ls folder} was not listed"
  void print(const std::vector<std::string>& lines) const;

  ConsoleOptions options_;
  std::function<void(std::string_view)> print_;
  PasswordPrompt prompt_;
  ChatLines chat_;
  // A chat line taken from the chat that the link had no room for yet.
  std::optional<std::string> chat_in_hand_;
  bool chat_input_ended_ = false;
  Painter painter_;
  std::optional<std::string> typed_password_;  // the last password typed at the prompt
  std::optional<Clock::time_point> connected_at_;
  // The end of the watch, once the session is let in; a picture is waited for no longer than it.
  std::optional<Clock::time_point> deadline_;
  bool saved_looked_up_ = false;
  bool password_for_this_run_ = false;  // the host let this machine in with its password of one run
  // The permissions the host grants now.
  tavrik_proto::access::Permissions granted_;
  // The --send and --get of the command line, numbered from 1 in the order asked, and how each
  // went.
  struct Requested {
    bool sending = false;
    std::string path;
    enum class State : std::uint8_t { Asked, Moving, Done, Failed } state = State::Asked;
    std::string reason;
    bool cut = false;  // still under way when the watch ran out
  };
  std::vector<Requested> requested_;
  // What else was asked for and not done, each as the line the command's error gives it.
  std::vector<std::string> undone_;
  enum class Listing : std::uint8_t { NotAsked, Asked, Answered } listing_ = Listing::NotAsked;
  // What ended the loop before the session ended: "--seconds ran out", "the chat's input ended",
  // "SIGINT stopped the session".
  std::optional<std::string> cut_by_;
  std::optional<std::string> lost_;  // the connection was lost: why
  bool relayed_ = false;             // the session is carried through a relay
  bool displays_shown_ = false;
  bool typing_done_ = false;
  bool text_typed_ = false;  // some of --type went out
};

}  // namespace tavrik::connect
