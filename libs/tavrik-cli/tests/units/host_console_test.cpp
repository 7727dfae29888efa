// The host's console against a stand-in server: what it prints for each event, how it answers
// access requests, and when it ends.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <thread>

#include "host/console.hpp"

namespace tavrik::host {
namespace {

using namespace std::chrono_literals;
using tavrik_session::policy::Consent;
using tavrik_session::policy::PeerSummary;
using Lines = std::vector<std::string>;

constexpr Permissions kView{Permissions::VIEW};
constexpr Permissions kDefaults{0x0F};
constexpr Permissions kAll{0x3F};

PeerSummary peer(std::string name = "their laptop") {
  PeerSummary p;
  p.short_id = "1234 5678 9012";
  p.fingerprint = "abcd ef01";
  p.name = std::move(name);
  p.address = "192.168.1.9:50000";
  p.path = "L0 direct on the local network";
  p.words = "one two three four five six";
  return p;
}

PendingAccess request(Permissions asked, Permissions offered, Permissions limit, bool mid_session = false) {
  return PendingAccess{peer(), "", Clock::now() + 30s, Consent(limit), asked, offered, mid_session};
}

console::ReadLine typed(std::string bytes) { return {console::ReadLine::Kind::Line, std::move(bytes), {}}; }

TEST(HostConsent, AnswersTypedAtTheQuestion) {
  const std::string nobody = "  nothing to read an answer from, so refused. Use --yes for an unattended host.";
  struct Row {
    console::ReadLine read;
    Permissions offered, limit;
    Permissions grant;
    std::string line;
  };
  const Row rows[] = {
      {typed("yes\n"), kDefaults, kAll, kDefaults, "  allowed: " + kDefaults.describe()},
      {typed(" Y\r\n"), kDefaults, Permissions{0x05}, Permissions{0x05}, "  allowed: " + Permissions{0x05}.describe()},
      {typed("VIEW"), kDefaults, kAll, kView, "  allowed: watching only"},
      {typed("v\n"), kDefaults, kAll, kView, "  allowed: watching only"},
      {typed("no\n"), kDefaults, kAll, {}, "  refused"},
      {typed("yes please\n"), kDefaults, kAll, {}, "  refused"},
      {typed("\n"), kDefaults, kAll, {}, "  refused"},
      // An answer that would grant nothing says it refused.
      {typed("view\n"), kDefaults, Permissions{0x02}, {}, "  refused"},
      {typed("yes\n"), Permissions{}, kAll, {}, "  refused"},
      {typed("yes\xff\n"), kDefaults, kAll, {}, nobody},  // not text: as if nothing could be read
      {{console::ReadLine::Kind::End, {}, {}}, kDefaults, kAll, {}, nobody},
      {{console::ReadLine::Kind::Failed, {}, "Input/output error"}, kDefaults, kAll, {}, nobody},
  };
  for (const auto& row : rows) {
    const ConsentReply reply = consent_reply(row.read, request(kAll, row.offered, row.limit));
    EXPECT_EQ(reply.grant, row.grant) << row.read.bytes;
    EXPECT_EQ(reply.line, row.line) << row.read.bytes;
    EXPECT_EQ(reply.nobody_can_answer, row.line == nobody) << row.read.bytes;  // no refusal: nobody could answer
  }
}

TEST(HostConsent, AutomaticAnswerWithYesGrantsWhatWasAskedWithinTheLimitAndTheYesSet) {
  const std::string allowed = "allowed 1234 5678 9012 automatically because --yes was given";
  struct Row {
    Permissions asked, limit;
    Permissions grant;
    std::string line;
  };
  const Row rows[] = {
      {kView, Permissions{0x1F}, kView, allowed},
      {Permissions{0x03}, kAll, Permissions{0x03}, allowed},  // not clipboard and files besides
      {Permissions{0x1F}, kAll, kDefaults, allowed},           // tunnels are not in the yes-set
      {Permissions{0x0F}, Permissions{0x05}, Permissions{0x05}, allowed},
      {Permissions{0x10}, kAll, {},
       "refused 1234 5678 9012 automatically: --yes was given, but it does not let anybody open network connections "
       "through this computer"},
      {kView, Permissions{0x10}, {},
       "refused 1234 5678 9012 automatically: --yes was given, but the settings let it grant nothing"},
  };
  for (const auto& row : rows) {
    const auto reply = automatic_reply(request(row.asked, row.asked, row.limit, true), kDefaults);
    EXPECT_EQ(reply.grant, row.grant) << row.asked.bits;
    EXPECT_EQ(reply.line, row.line) << row.asked.bits;
  }
}

TEST(HostConsent, Questions) {
  const auto now = Clock::now();
  auto sign_in = request(Permissions{0x03}, Permissions{0x03}, kAll);
  sign_in.deadline = now + 29'900ms;
  const Lines question{
      "",
      "  their laptop (1234 5678 9012) at 192.168.1.9:50000 wants to " + Permissions{0x03}.describe() + ".",
      "  identifier  1234 5678 9012",
      "  fingerprint abcd ef01",
      "  words       one two three four five six   <- these must match what the other person sees",
      "  Allow? yes / view / no   (29 seconds)",
  };
  EXPECT_EQ(consent_question(sign_in, now), question);

  auto later = request(Permissions{0x10}, Permissions{0x10}, kAll, true);
  later.peer.name = " \t";
  later.deadline = now - 1s;
  const Lines asked = consent_question(later, now);
  EXPECT_EQ(asked[1], "  A computer with identifier 1234 5678 9012 is already connected and is now asking to " +
                          Permissions{0x10}.describe() + ".");
  EXPECT_EQ(asked[5], "  Allow? yes / view / no   (0 seconds)");

  later.peer.name = "bad\x1b[2J";
  EXPECT_TRUE(consent_question(later, now)[1].starts_with("  \"bad\\u{1b}[2J\" (1234 5678 9012) is already"));
}

TEST(HostConsoleLines, SessionSummary) {
  ShareEvent::Ended quiet{std::nullopt, {}};
  quiet.counters.frames_sent = 120;
  quiet.counters.frames_skipped = 3;
  quiet.counters.bytes_out = 2'560'000;
  quiet.counters.input_injected = 7;
  EXPECT_EQ(summary_lines(quiet, 2.0f),
            (Lines{"  sent 120 frames, skipped 3 unchanged, 2500 KB out in 2.0 s (10240 kbit/s)",
                   "  injected 7 input events, 0 refused by the input backend", "session ended"}));

  // One of a kind is said as one.
  ShareEvent::Ended single{std::nullopt, {}};
  single.counters.frames_sent = 1;
  single.counters.frames_shed = 1;
  single.counters.input_injected = 1;
  single.counters.input_not_permitted = 1;
  EXPECT_EQ(summary_lines(single, 1.0f),
            (Lines{"  sent 1 frame, skipped 0 unchanged, 0 KB out in 1.0 s (0 kbit/s)", "  1 frame shed under load",
                   "  injected 1 input event, 0 refused by the input backend", "  1 input event was not permitted and was discarded",
                   "session ended"}));

  ShareEvent::Ended busy{"the viewer left", {}};
  busy.counters.bytes_out = 1000;
  busy.counters.frames_shed = 4;
  busy.counters.input_refused = 1;
  busy.counters.input_not_permitted = 9;
  EXPECT_EQ(summary_lines(busy, 0.001f),
            (Lines{"  sent 0 frames, skipped 0 unchanged, 0 KB out in 0.0 s (8000 kbit/s)",
                   "  4 frames shed under load", "  injected 0 input events, 1 refused by the input backend",
                   "  9 input events were not permitted and were discarded", "session ended: the viewer left"}));
}

TEST(HostConsoleLines, Events) {
  using E = ShareEvent;
  const std::pair<ShareEvent, Lines> rows[] = {
      {E::Connecting{"10.0.0.5:4000"}, {"a connection from 10.0.0.5:4000, checking who it is ..."}},
      {E::Reachability{"Reachable.", std::nullopt, false}, {"", "FROM ANOTHER NETWORK", "  Reachable.", ""}},
      {E::Reachability{"Mapped.", "203.0.113.7:7707", true},
       {"", "FROM ANOTHER NETWORK", "  Mapped.", "  Connect with:  tavrik connect 203.0.113.7:7707",
        "  Machines on this same network can already reach it;", "  the above is only about elsewhere.", ""}},
      {E::PermissionsChanged{kView}, {"  permissions are now: " + kView.describe()}},
      {E::PermissionsChanged{{}}, {"  permissions are now: do nothing"}},
      {E::PeerRecording{"their laptop", true}, {"  ** their laptop is RECORDING this screen **"}},
      {E::PeerRecording{"their laptop", false}, {"  their laptop stopped recording"}},
      {E::Chat{"their laptop", "hi there"}, {"  [their laptop] hi there"}},
      {E::Chat{"x\ry", "\x1b]0;owned\x07"}, {"  [\"x\\ry\"] \"\\u{1b}]0;owned\\u{7}\""}},
      {E::Transfer{tavrik_session::transfer::TransferEvent::Finished{true, 1, "a.txt", ""}}, {"  sent a.txt"}},
      {E::Tunnel{tavrik_session::tunnel::TunnelEvent::TunnelNotice{"closed"}}, {"  closed"}},
      {E::Refused{"10.0.0.5:4000", "that password was not accepted", peer()},
       {"refused 1234 5678 9012 (10.0.0.5:4000): that password was not accepted"}},
      {E::Refused{"10.0.0.5:4000", "the secure handshake failed", std::nullopt},
       {"refused a connection from 10.0.0.5:4000: the secure handshake failed"}},
      {E::Note{"run as administrator"}, {"  NOTE: run as administrator"}},
      {E::InputUnavailable{"no injector"}, {"  input injection unavailable: no injector"}},
      {E::Info{"input: key A down"}, {"  input: key A down"}},
      {E::InputTraced{"key A down"}, {"  key A down"}},
      // What a flood left unshown is said where it would have been; the newest state comes after
      // the count of those it replaced.
      {E::NotShown{tavrik_session::Unshown::chat, 12480}, {"  ... 12,480 chat lines from the viewer were not shown"}},
      {E::NotShown{tavrik_session::Unshown::input_trace, 1}, {"  ... 1 traced input event was not shown"}},
      {E::PermissionsChanged{kView, 2},
       {"  ... 2 earlier permission changes were not shown", "  permissions are now: " + kView.describe()}},
      {E::PeerRecording{"their laptop", false, 1},
       {"  ... 1 earlier recording notice was not shown", "  their laptop stopped recording"}},
  };
  for (const auto& [event, lines] : rows) EXPECT_EQ(event_lines(event), lines) << event.value.index();
}

// A server played by the test: events from a channel, commands recorded.
class StandInServer final : public ServerLink {
 public:
  std::expected<ShareEvent, tavrik_base::RecvError> next_event(Clock::time_point deadline) override {
    ++waits;
    if (Clock::now() < strangers_until) {
      // A stranger refused at the door every few milliseconds, whatever the console waits for.
      auto event = events.recv_until(Clock::now() + 5ms);
      if (event || event.error() == tavrik_base::RecvError::disconnected) return event;
      return ShareEvent::Refused{"127.0.0.2:40000", "that password was not accepted", std::nullopt};
    }
    return events.recv_until(deadline);
  }
  bool stopped() const override { return stop; }
  std::expected<void, std::string> command(ShareCommand command) override {
    commands.push_back(std::move(command));
    if (refuse) return std::unexpected(*refuse);
    return {};
  }
  void end_session(tavrik_session::share::SessionEnder by) override {
    ++ends_asked;
    ended_by = by;
    if (on_end_session) on_end_session();
  }

  tavrik_base::Receiver<ShareEvent> events;
  bool stop = false;
  int waits = 0;
  std::vector<ShareCommand> commands;
  std::optional<std::string> refuse;
  int ends_asked = 0;
  std::optional<tavrik_session::share::SessionEnder> ended_by;
  std::function<void()> on_end_session;  // what the server does when told to end the session
  Clock::time_point strangers_until{};    // until then, strangers are refused one after another
};

class HostConsoleRun : public ::testing::Test {
 protected:
  HostConsoleRun() {
    auto [tx, rx] = tavrik_base::unbounded_channel<ShareEvent>();
    events = std::move(tx);
    server.events = std::move(rx);
    EXPECT_EQ(::pipe2(input_pipe, O_CLOEXEC), 0);
  }
  ~HostConsoleRun() override {
    ::close(input_pipe[1]);
    reader.reset();  // joins the reading thread before its descriptor goes
    ::close(input_pipe[0]);
  }

  Outcome run(ConsoleOptions options = {}) {
    reader.emplace(input_pipe[0]);
    HostConsole console(
        std::move(options),
        [this](std::string_view line) {
          printed.emplace_back(line);
          if (on_print) on_print(line);
        },
        *reader);
    if (chat) console.chat_from(std::move(*chat));
    return console.run(server);
  }

  tavrik_base::Sender<ShareEvent> events;
  StandInServer server;
  int input_pipe[2] = {-1, -1};
  std::optional<console::LineReader> reader;
  std::optional<tavrik_base::Receiver<std::string>> chat;
  Lines printed;
  std::function<void(std::string_view)> on_print;  // runs on the console's thread after each line
};

// A server that vanishes without its last word ends the console at once, instead of the console
// asking an empty channel again and again.
TEST_F(HostConsoleRun, AServerGoneWithoutAWordEndsTheConsole) {
  events = {};
  const Outcome ended = run();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().text(), "the share server stopped unexpectedly");
  EXPECT_EQ(server.waits, 1);
}

TEST_F(HostConsoleRun, StoppedServerEndsTheConsoleQuietly) {
  server.stop = true;
  events = {};
  EXPECT_TRUE(run().has_value());
  EXPECT_TRUE(printed.empty());
}

TEST_F(HostConsoleRun, FailedAndStopped) {
  events.send(ShareEvent::Failed{"nothing is listening for peers any more"});
  const Outcome failed = run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "nothing is listening for peers any more");

  events.send(ShareEvent::Info{"last words"});
  events.send(ShareEvent::Stopped{});
  events.send(ShareEvent::Info{"never read"});
  EXPECT_TRUE(run().has_value());
  EXPECT_EQ(printed, (Lines{"  last words"}));
}

TEST_F(HostConsoleRun, WaitingOncePerIdleSpell) {
  for (int i = 0; i < 3; ++i) events.send(ShareEvent::Waiting{});
  events.send(ShareEvent::Reachability{"Reachable.", std::nullopt, false});
  events.send(ShareEvent::Waiting{});
  events.send(ShareEvent::Connecting{"10.0.0.5:4000"});
  events.send(ShareEvent::Refused{"10.0.0.5:4000", "no", std::nullopt});
  events.send(ShareEvent::Waiting{});
  events.send(ShareEvent::Waiting{});
  events.send(ShareEvent::Stopped{});
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(printed, (Lines{"waiting for a peer ...", "", "FROM ANOTHER NETWORK", "  Reachable.", "",
                            "a connection from 10.0.0.5:4000, checking who it is ...",
                            "refused a connection from 10.0.0.5:4000: no", "waiting for a peer ..."}));
}

TEST_F(HostConsoleRun, EveryPeerLetInIsOfferedEveryFile) {
  ShareEvent::Connected connected{peer("bad\x1b[2J"), 0xbeef, kView};
  events.send(connected);
  events.send(ShareEvent::Ended{std::nullopt, {}});
  events.send(connected);
  events.send(ShareEvent::Stopped{});
  ASSERT_TRUE(run(ConsoleOptions{{"a.txt", "b.txt"}, false, false, kDefaults}).has_value());
  const Lines block{
      "peer connected from 192.168.1.9:50000",
      "  session 0xbeef with \"bad\\u{1b}[2J\" (1234 5678 9012)",
      "  path    L0 direct on the local network",
      "  words   one two three four five six",
      "  allowed " + kView.describe(),
      "  offering a.txt",
      "  offering b.txt",
  };
  ASSERT_EQ(printed.size(), 2 * block.size() + 3);
  EXPECT_EQ(Lines(printed.begin(), printed.begin() + 7), block);
  EXPECT_EQ(Lines(printed.begin() + 10, printed.end()), block);
  EXPECT_EQ(printed[9], "session ended");
  ASSERT_EQ(server.commands.size(), 4u);
  EXPECT_EQ(server.commands[3].as<ShareCommand::SendFile>()->path, "b.txt");

  // An offer the session refuses is reported and the console goes on.
  printed.clear();
  server.refuse = "the session has just ended";
  events.send(connected);
  events.send(ShareEvent::Stopped{});
  ASSERT_TRUE(run(ConsoleOptions{{"a.txt"}, false, false, kDefaults}).has_value());
  EXPECT_EQ(printed.back(), "  a.txt not offered: the session has just ended");
}

// A viewer signed in to watch asks for the keyboard and mouse too: --yes gives it that, not the
// clipboard and files besides.
TEST_F(HostConsoleRun, WithYesRequestsAreAnsweredWithoutAsking) {
  const auto asked = request(Permissions{0x03}, Permissions{0x03}, Permissions{0x1F}, true);
  events.send(ShareEvent::AccessRequest{asked});
  events.send(ShareEvent::Stopped{});
  ASSERT_TRUE(run(ConsoleOptions{{}, true, false, kDefaults}).has_value());
  EXPECT_EQ(asked.consent.wait_until(Clock::now()), Permissions{0x03});
  EXPECT_EQ(printed, (Lines{"allowed 1234 5678 9012 automatically because --yes was given"}));
}

// Sends Stopped once `consent` is no longer open (answered or withdrawn), as a server would
// carry on until then.
std::thread stop_when_settled(tavrik_base::Sender<ShareEvent> events, Consent consent) {
  return std::thread([events = std::move(events), consent] {
    consent.wait_until(Clock::now() + 20s);
    events.send(ShareEvent::Stopped{});
  });
}

TEST_F(HostConsoleRun, TheQuestionTakesTheNextLine) {
  const auto asked = request(kView, kView, kAll);
  events.send(ShareEvent::AccessRequest{asked});
  auto stopper = stop_when_settled(events, asked.consent);
  ASSERT_EQ(::write(input_pipe[1], "y\n", 2), 2);
  ASSERT_TRUE(run().has_value());
  stopper.join();
  EXPECT_EQ(asked.consent.wait_until(Clock::now()), kView);
  EXPECT_EQ(printed.back(), "  allowed: " + kView.describe());
  EXPECT_EQ(printed.size(), 7u);  // the question's six lines, then the answer
}

// Nobody answers: the console goes on printing while the question waits, and takes it off the
// screen as its time runs out; a line typed afterwards answers nothing.
TEST_F(HostConsoleRun, AQuestionNobodyAnswersIsWithdrawnAtItsDeadlineAndEventsGoOnMeanwhile) {
  auto asked = request(kView, kView, kAll);
  asked.deadline = Clock::now() + 900ms;  // under a second: the countdown shows 0
  events.send(ShareEvent::AccessRequest{asked});
  events.send(ShareEvent::Info{"meanwhile"});
  auto stopper = stop_when_settled(events, asked.consent);
  ASSERT_TRUE(run().has_value());
  stopper.join();
  EXPECT_GE(Clock::now(), asked.deadline);
  EXPECT_FALSE(asked.consent.open());
  EXPECT_EQ(asked.consent.wait_until(Clock::now()), std::nullopt);
  ASSERT_EQ(printed.size(), 8u);
  EXPECT_EQ(printed[5], "  Allow? yes / view / no   (0 seconds)");
  EXPECT_EQ(printed[6], "  meanwhile");
  EXPECT_EQ(printed[7], "  no answer in time: refused");
}

// The asking side stops waiting (its viewer left) while the question is on screen: it goes at
// once, and what the server says next follows.
TEST_F(HostConsoleRun, AQuestionItsAskerGaveUpOnIsTakenOffTheScreen) {
  const auto asked = request(kView, kView, kAll);
  events.send(ShareEvent::AccessRequest{asked});
  on_print = [&](std::string_view line) {
    if (!line.starts_with("  Allow?")) return;
    (void)asked.consent.withdraw();
    events.send(ShareEvent::Refused{"192.168.1.9:50000", "the peer disconnected before it was authorised", peer()});
    events.send(ShareEvent::Stopped{});
  };
  ASSERT_TRUE(run().has_value());
  ASSERT_EQ(printed.size(), 8u);
  EXPECT_EQ(printed[6], "  no answer in time: refused (the other machine stopped waiting)");
  EXPECT_EQ(printed[7], "refused 1234 5678 9012 (192.168.1.9:50000): the peer disconnected before it was authorised");
}

// Questions that come together are put one at a time, each with its own countdown, and a typed
// line answers the one on screen only; one whose time runs out while it waits its turn is
// dropped without being put.
TEST_F(HostConsoleRun, QuestionsTakeTurnsAndOneThatRanOutWhileWaitingIsDropped) {
  auto first = request(kView, kView, kAll);
  first.deadline = Clock::now() + 400ms;
  auto second = request(kDefaults, kDefaults, kAll);
  second.peer.short_id = "2222 3333 4444";
  second.deadline = Clock::now() + 29'900ms;
  auto third = request(kView, kView, kAll);
  third.peer.short_id = "5555 6666 7777";
  third.deadline = Clock::now() + 700ms;
  events.send(ShareEvent::AccessRequest{first});
  events.send(ShareEvent::AccessRequest{second});
  events.send(ShareEvent::AccessRequest{third});
  on_print = [&](std::string_view line) {
    // Once the third has been dropped, the second is on screen: the person answers it.
    if (line.starts_with("  no answer in time: refused 5555")) {
      ASSERT_EQ(::write(input_pipe[1], "view\n", 5), 5);
    }
    if (line == "  allowed: watching only") events.send(ShareEvent::Stopped{});
  };
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(first.consent.wait_until(Clock::now()), std::nullopt);
  EXPECT_EQ(second.consent.wait_until(Clock::now()), kView);
  EXPECT_EQ(third.consent.wait_until(Clock::now()), std::nullopt);
  EXPECT_FALSE(third.consent.open());

  std::vector<std::size_t> asks;
  for (std::size_t i = 0; i < printed.size(); ++i) {
    if (printed[i].starts_with("  Allow?")) asks.push_back(i);
  }
  ASSERT_EQ(asks.size(), 2u) << ::testing::PrintToString(printed);  // the third was never put
  EXPECT_EQ(printed[asks[0]], "  Allow? yes / view / no   (0 seconds)");
  EXPECT_EQ(printed[asks[0] + 1], "  no answer in time: refused");
  EXPECT_EQ(printed[asks[1] - 4], "  their laptop (2222 3333 4444) at 192.168.1.9:50000 wants to " +
                                      kDefaults.describe() + ".");
  const int seconds = std::stoi(printed[asks[1]].substr(printed[asks[1]].rfind('(') + 1));
  EXPECT_GE(seconds, 20);  // its own countdown, not what was left of the first's
  EXPECT_EQ(Lines(printed.begin() + static_cast<std::ptrdiff_t>(asks[1]) + 1, printed.end()),
            (Lines{"  no answer in time: refused 5555 6666 7777, which asked while another question was open",
                   "  allowed: watching only"}));
}

// A signal asks the host to stop: the console ends what is open in order and returns.
class HostConsoleStop : public HostConsoleRun {
 protected:
  // The console's options, with the signal it sees and a short wait for the session's end.
  ConsoleOptions stopping(Clock::duration end_wait = 10s) {
    ConsoleOptions options;
    options.stop_signal = [this] { return signal.load(); };
    options.end_wait = end_wait;
    return options;
  }
  std::atomic<int> signal{0};
};

TEST_F(HostConsoleStop, WithoutASessionItSaysWhyAndReturns) {
  signal = SIGTERM;
  ASSERT_TRUE(run(stopping()).has_value());
  EXPECT_EQ(printed, (Lines{"stopping on SIGTERM"}));
  EXPECT_EQ(server.ends_asked, 0);
}

// The session the server let in, also one whose Connected had not been read yet, is ended, and
// the console returns once its summary is printed: after its end, not before.
TEST_F(HostConsoleStop, TheSessionInProgressEndsFirstAndItsSummaryIsPrinted) {
  for (const bool read_before : {true, false}) {
    SCOPED_TRACE(read_before ? "Connected read before the signal" : "Connected still waiting");
    printed.clear();
    server.ends_asked = 0;
    signal = 0;
    events.send(ShareEvent::Connected{peer(), 0x1, kView});
    if (read_before) {
      on_print = [&](std::string_view line) {
        if (line.starts_with("  allowed")) signal = SIGINT;
      };
    } else {
      signal = SIGINT;
    }
    ShareEvent::Ended ended{std::nullopt, {}};
    ended.counters.frames_sent = 3;
    server.on_end_session = [&] {
      events.send(ShareEvent::Info{"recording finished"});
      events.send(ended);
      events.send(ShareEvent::Info{"never read: the console is done"});
    };
    ASSERT_TRUE(run(stopping()).has_value());
    EXPECT_EQ(server.ends_asked, 1);
    EXPECT_EQ(server.ended_by, tavrik_session::share::SessionEnder::person);  // Ctrl+C is the person here
    ASSERT_GE(printed.size(), 5u);
    EXPECT_EQ(Lines(printed.end() - 5, printed.end()),
              (Lines{"stopping on SIGINT: ending the session in order (a second signal stops at once)",
                     "  recording finished", "  sent 3 frames, skipped 0 unchanged, 0 KB out in 0.0 s (0 kbit/s)",
                     "  injected 0 input events, 0 refused by the input backend", "session ended"}));
    EXPECT_EQ(printed.front(), "peer connected from 192.168.1.9:50000");
    while (server.events.try_recv()) {
    }
    on_print = {};
  }
}

// A session that does not end within its time is left, and the console says so; strangers
// refused at the door meanwhile, one after another, do not hold it past that time.
TEST_F(HostConsoleStop, ASessionThatDoesNotEndIsLeftAfterItsTime) {
  for (const bool strangers : {false, true}) {
    SCOPED_TRACE(strangers ? "strangers refused meanwhile" : "nothing else happens");
    printed.clear();
    server.ends_asked = 0;
    events.send(ShareEvent::Connected{peer(), 0x1, kView});
    signal = SIGHUP;
    const auto started = Clock::now();
    // Far past the time the session has, so that a console that waits for a quiet moment shows.
    if (strangers) server.strangers_until = started + 20s;
    reader.emplace(input_pipe[0]);
    HostConsole console(stopping(1s), [this](std::string_view line) { printed.emplace_back(line); }, *reader);
    ASSERT_TRUE(console.run(server).has_value());
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(console.left_a_session());
    EXPECT_EQ(server.ends_asked, 1);
    EXPECT_EQ(server.ended_by, tavrik_session::share::SessionEnder::system);
    EXPECT_EQ(printed.back(), "  the session did not end within 1 s, so this host stops without it");
    if (strangers) {
      EXPECT_NE(std::ranges::find(printed, "refused a connection from 127.0.0.2:40000: that password was not accepted"),
                printed.end());
    }
    server.strangers_until = {};
  }
}

// Questions are withdrawn, the one on screen and those waiting their turn, and one that comes
// while the host stops is never put: nobody will answer them now.
TEST_F(HostConsoleStop, OpenQuestionsAreWithdrawn) {
  auto shown = request(kView, kView, kAll);
  auto behind = request(kView, kView, kAll);
  behind.peer.short_id = "2222 3333 4444";
  auto late = request(kView, kView, kAll);
  late.peer.short_id = "5555 6666 7777";
  events.send(ShareEvent::AccessRequest{shown});
  events.send(ShareEvent::AccessRequest{behind});
  on_print = [&](std::string_view line) {
    if (!line.starts_with("  Allow?")) return;
    events.send(ShareEvent::AccessRequest{late});
    signal = SIGINT;
  };
  ASSERT_TRUE(run(stopping()).has_value());
  for (const auto* question : {&shown, &behind, &late}) {
    EXPECT_FALSE(question->consent.open());
    EXPECT_EQ(question->consent.wait_until(Clock::now()), std::nullopt);
  }
  ASSERT_EQ(printed.size(), 10u);
  EXPECT_EQ(Lines(printed.begin() + 6, printed.end()),
            (Lines{"  no answer: refused, as this host is stopping",
                   "  not asked: refused 2222 3333 4444, as this host is stopping",
                   "  not asked: refused 5555 6666 7777, as this host is stopping", "stopping on SIGINT"}));
}

}  // namespace
}  // namespace tavrik::host
