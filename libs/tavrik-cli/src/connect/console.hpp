#pragma once
// The console of `tavrik connect`: while the viewer session runs it prints what happens, asks
// for a password when the other machine wants one, carries out what the options ask once the
// session is in, types the saved sign-in once the picture is whole, and counts every picture for
// the report.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stats.hpp"
#include "tavrik-base/channel.hpp"
#include "stdin_reader.hpp"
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
  PasswordKeeper keep_password;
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
};

// The reason the report gives for a link that ended without one: the other machine closed the
// connection without ending the session (it crashed, or the network between went away).
inline constexpr std::string_view kConnectionLost =
    "the connection was lost: the other machine closed it without ending the session";

// Lines typed for the chat before the session is up that are kept for it, and their bytes.
inline constexpr std::size_t kHeldChatLines = 64;
inline constexpr std::size_t kHeldChatBytes = 64 * 1024;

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

  // Lines typed for the chat, as `stdin_lines` sends them.
  void chat_from(tavrik_base::Receiver<std::string> lines) { chat_ = std::move(lines); }

  // Runs until the session ends or fails, or until `watch` has passed since it was let in (none:
  // until it ends). Before it is let in, signing in takes as long as its own limits allow.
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
  // chat message, the listing, the text to type, the files), with why, as the command's error;
  // none when all of it was.
  std::optional<std::string> unfinished() const;

  const ConnectStats& stats() const { return stats_; }

 private:
  void send_chat(SessionLink& session);
  void say(SessionLink& session, const std::string& line);
  void drop_held_chat();
  void transfer(const ViewEvent::Transfer& event);
  void secured(const tavrik_session::policy::PeerSummary& peer);
  void password_wanted(const ViewEvent::PasswordWanted& wanted, SessionLink& session);
  void connected(const tavrik_session::view::SessionInfo& info, SessionLink& session);
  void save_password(const tavrik_session::policy::PeerSummary& peer);
  void first_actions(SessionLink& session);
  void displays(const ViewEvent::Displays& event);
  void frame(const ViewEvent::FrameArrived& event, SessionLink& session);
  void typing_step(SessionLink& session);
  void type_text(SessionLink& session);
  // The events that only print; those that tell of something asked for and not done are kept.
  void print_only(const ViewEvent& event);
  // Whether the event tells of something asked for and not done (which print_only keeps).
  static bool undoes(const ViewEvent& event);
  void watch_ran_out();
  std::vector<std::string> transfer_failures() const;
  std::string not_listed() const;  // "{--ls folder} was not listed"
  void print(const std::vector<std::string>& lines) const;

  ConsoleOptions options_;
  std::function<void(std::string_view)> print_;
  PasswordPrompt prompt_;
  tavrik_base::Receiver<std::string> chat_;
  ConnectStats stats_;
  std::optional<std::string> typed_password_;  // the last password typed at the prompt
  std::optional<Clock::time_point> connected_at_;
  // Chat lines typed before the session was up, sent once it is.
  std::deque<std::string> held_chat_;
  std::size_t held_chat_bytes_ = 0;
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
  bool watch_over_ = false;  // the loop ended because --seconds ran out
  bool displays_shown_ = false;
  bool typing_done_ = false;
};

}  // namespace tavrik::connect
