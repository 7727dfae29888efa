#pragma once
// The console of `tavrik connect`: while the viewer session runs it prints what happens, asks
// for a password when the other machine wants one, carries out what the options ask once the
// session is in, types the saved sign-in once the picture is whole, and counts every picture for
// the report.

#include <chrono>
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
  // The command fails with this text (NotAuthorised, Failed); no report.
  std::optional<std::string> fatal;
  // The session ended: the reason the report closes with.
  std::optional<std::string> ended;
};

// The question of the password prompt.
inline constexpr std::string_view kPasswordQuestion = "  that computer wants a password. Type it and press Enter:";

// Types the saved sign-in into the other machine: the name (when saved), Tab, the password and
// Enter; prints what it did.
void sign_in(SessionLink& session, const std::optional<tavrik_session::secrets::Saved>& saved,
             const std::function<void(std::string_view)>& print);

class ConnectConsole {
 public:
  ConnectConsole(ConsoleOptions options, std::function<void(std::string_view)> print, PasswordPrompt prompt);

  // Lines typed for the chat, as `stdin_lines` sends them.
  void chat_from(tavrik_base::Receiver<std::string> lines) { chat_ = std::move(lines); }

  // Runs until `deadline` (none: until the session ends) or the session ends or fails.
  LoopEnd run(SessionLink& session, std::optional<Clock::time_point> deadline);

  // One event; what ended the loop, when it did.
  std::optional<LoopEnd> handle(ViewEvent event, SessionLink& session);

  const ConnectStats& stats() const { return stats_; }

 private:
  void send_chat(SessionLink& session);
  void secured(const tavrik_session::policy::PeerSummary& peer);
  void password_wanted(const ViewEvent::PasswordWanted& wanted, SessionLink& session);
  void connected(const tavrik_session::view::SessionInfo& info, SessionLink& session);
  void save_password(const tavrik_session::policy::PeerSummary& peer);
  void first_actions(SessionLink& session);
  void displays(const ViewEvent::Displays& event);
  void frame(const ViewEvent::FrameArrived& event, SessionLink& session);
  void typing_step(SessionLink& session);
  void print(const std::vector<std::string>& lines) const;

  ConsoleOptions options_;
  std::function<void(std::string_view)> print_;
  PasswordPrompt prompt_;
  tavrik_base::Receiver<std::string> chat_;
  ConnectStats stats_;
  std::optional<std::string> typed_password_;  // the last password typed at the prompt
  bool actions_done_ = false;
  bool displays_shown_ = false;
  bool typing_done_ = false;
};

}  // namespace tavrik::connect
