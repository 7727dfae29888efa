#pragma once
// The host's console: once the share server runs, it prints what the server reports, asks the
// person at this computer whether to let a peer in (or answers by itself with --yes), offers the
// --send files to every peer let in, and sends typed lines as chat.

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-base/channel.hpp"
#include "command.hpp"
#include "network_lines.hpp"
#include "stdin_reader.hpp"
#include "stop_signals.hpp"
#include "tavrik-session/share/events.hpp"

namespace tavrik::host {

using tavrik_session::share::PendingAccess;
using tavrik_session::share::ShareCommand;
using tavrik_session::share::ShareEvent;
using tavrik_proto::access::Permissions;
using Clock = std::chrono::steady_clock;

// What the console needs of the running server: the share handle in the program, a stand-in in
// tests.
class ServerLink {
 public:
  virtual ~ServerLink() = default;
  // The next event; `disconnected` once the server and everything it started are gone.
  virtual std::expected<ShareEvent, tavrik_base::RecvError> next_event(Clock::time_point deadline) = 0;
  // The server has ended, or was told to.
  virtual bool stopped() const = 0;
  virtual std::expected<void, std::string> command(ShareCommand command) = 0;
  // Ends the session in progress, if any, telling its viewer who ended it; the server says
  // `Ended` once it is over.
  virtual void end_session(tavrik_session::share::SessionEnder by) = 0;
};

struct ConsoleOptions {
  std::vector<std::string> send;  // offered to every peer let in
  bool yes = false;               // requests are answered here, with `yes_set`
  bool follow_desktop = false;
  Permissions yes_set;
  // The signal that asked the host to stop, or 0 while none has.
  std::function<int()> stop_signal = console::stop_signal;
  // How long a session ended by such a signal may take to say it is over.
  Clock::duration end_wait = std::chrono::seconds(10);
};

// The answer to one access request and the line that reports it.
struct ConsentReply {
  Permissions grant;  // empty: refused
  std::string line;
  bool nobody_can_answer = false;  // nothing to read an answer from: not a refusal
};

// The question for the person at this computer, `now` deciding the seconds it shows.
std::vector<std::string> consent_question(const PendingAccess& request, Clock::time_point now);
// What a line read at the question means: "yes"/"y" grants what was offered, "view"/"v" watching
// only, anything else nothing; the end of input or bytes that are not text refuse.
ConsentReply consent_reply(const console::ReadLine& read, const PendingAccess& request);
// The answer given without asking, with --yes: never more than was asked for, within the limit
// and the yes-set.
ConsentReply automatic_reply(const PendingAccess& request, Permissions yes_set);

// Where a question was when it ended without an answer (its time ran out, or its asker stopped
// waiting).
enum class Unanswered { OnScreen, BehindAnother, NotYetAsked };
// What the console says of it then.
std::string unanswered_line(const PendingAccess& request, Clock::time_point now, Unanswered where);

// The lines of a finished session, `seconds` long.
std::vector<std::string> summary_lines(const ShareEvent::Ended& ended, float seconds);
// The lines of the events that only print something (every event but Waiting, AccessRequest,
// Connected, Ended, Failed, Stopped and the relays' events, which `RelayLines` tells).
std::vector<std::string> event_lines(const ShareEvent& event);

// Questions are put to the person one at a time, and the console never waits on an answer: it
// goes on printing events while a question is on screen. A typed line answers only the question
// on screen; a question whose time runs out, or whose asker stops waiting, is taken off the screen
// at once; the next one then comes with its own countdown, and one that ran out while it waited
// is dropped.
class HostConsole {
 public:
  // `print` writes one line; `input` is where answers and chat lines are read.
  HostConsole(ConsoleOptions options, std::function<void(std::string_view)> print, console::LineReader& input);

  // Lines typed for the chat, as `stdin_lines` sends them.
  void chat_from(tavrik_base::Receiver<std::string> lines) { chat_ = std::move(lines); }
  // The relays the server signs in to, so that the console can tell when none carries this machine.
  void relays_are(const std::vector<std::string>& relays) { relays_ = RelayLines(relays); }

  // Runs until the server stops (success) or fails (its text). A server that vanishes without
  // saying so ends the console too, with an error. A signal that asks the host to stop ends it in
  // order: open questions are withdrawn, the session in progress is ended and its summary
  // printed once the server says it is over (its recording finished, its history line written),
  // and then the console returns (success).
  Outcome run(ServerLink& server);

  // A signal stopped the console while a session did not end within `end_wait`: its threads
  // may be held (a recording on a file that takes nothing), so nothing should wait for them.
  bool left_a_session() const { return left_a_session_; }

  // One event; gives the command's outcome when the event ends the console.
  std::optional<Outcome> handle(ShareEvent event, ServerLink& server);

 private:
  void send_chat(ServerLink& server);
  // Answers, withdraws and drops questions as their answers come and their times run out, and
  // puts the next one on screen.
  void tend_questions();
  // The question on screen is over: its claim on the next typed line is given up.
  void end_question();
  // Every question is dropped as the console ends.
  void drop_questions();
  void connected(const ShareEvent::Connected& event, ServerLink& server);
  // The console's end when a signal asked for it.
  Outcome stop(int signal, ServerLink& server);
  void print(const std::vector<std::string>& lines) const;

  ConsoleOptions options_;
  std::function<void(std::string_view)> print_;
  console::LineReader& input_;
  tavrik_base::Receiver<std::string> chat_;
  std::deque<PendingAccess> questions_;  // in arrival order; the first is on screen when `asking_`
  bool asking_ = false;
  bool waiting_shown_ = false;  // this idle spell's waiting line is out
  std::optional<Clock::time_point> session_start_;
  bool in_session_ = false;  // between a Connected and its Ended
  bool stopping_ = false;    // a signal asked the console to end
  bool left_a_session_ = false;
  Clock::time_point follow_ = Clock::now();
  RelayLines relays_;
};

}  // namespace tavrik::host
