// The host's console against a stand-in server: what it prints for each event, how it answers
// access requests, and when it ends.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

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
  }
}

TEST(HostConsent, AutomaticAnswerWithYes) {
  // Whatever was asked: the limit and the yes-set.
  const auto given = automatic_reply(request(kView, kView, Permissions{0x1F}), kDefaults);
  EXPECT_EQ(given.grant, kDefaults);
  EXPECT_EQ(given.line, "allowed 1234 5678 9012 automatically because --yes was given");
  const auto nothing = automatic_reply(request(kView, kView, Permissions{0x10}), kDefaults);
  EXPECT_TRUE(nothing.grant.empty());
  EXPECT_EQ(nothing.line, "refused 1234 5678 9012 automatically: --yes was given, but the settings let it grant nothing");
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
                   "  injected 7 input events, 0 refused", "session ended"}));

  ShareEvent::Ended busy{"the viewer left", {}};
  busy.counters.bytes_out = 1000;
  busy.counters.frames_shed = 4;
  busy.counters.input_refused = 1;
  busy.counters.input_not_permitted = 9;
  EXPECT_EQ(summary_lines(busy, 0.001f),
            (Lines{"  sent 0 frames, skipped 0 unchanged, 0 KB out in 0.0 s (8000 kbit/s)",
                   "  4 frames shed under load", "  injected 0 input events, 1 refused",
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
  };
  for (const auto& [event, lines] : rows) EXPECT_EQ(event_lines(event), lines) << event.value.index();
}

// A server played by the test: events from a channel, commands recorded.
class StandInServer final : public ServerLink {
 public:
  std::expected<ShareEvent, tavrik_base::RecvError> next_event(Clock::time_point deadline) override {
    ++waits;
    return events.recv_until(deadline);
  }
  bool stopped() const override { return stop; }
  std::expected<void, std::string> command(ShareCommand command) override {
    commands.push_back(std::move(command));
    if (refuse) return std::unexpected(*refuse);
    return {};
  }

  tavrik_base::Receiver<ShareEvent> events;
  bool stop = false;
  int waits = 0;
  std::vector<ShareCommand> commands;
  std::optional<std::string> refuse;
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
    HostConsole console(std::move(options), [this](std::string_view line) { printed.emplace_back(line); }, *reader);
    if (chat) console.chat_from(std::move(*chat));
    return console.run(server);
  }

  tavrik_base::Sender<ShareEvent> events;
  StandInServer server;
  int input_pipe[2] = {-1, -1};
  std::optional<console::LineReader> reader;
  std::optional<tavrik_base::Receiver<std::string>> chat;
  Lines printed;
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

TEST_F(HostConsoleRun, WithYesRequestsAreAnsweredWithoutAsking) {
  const auto asked = request(Permissions{0x10}, Permissions{0x10}, Permissions{0x1F}, true);
  events.send(ShareEvent::AccessRequest{asked});
  events.send(ShareEvent::Stopped{});
  ASSERT_TRUE(run(ConsoleOptions{{}, true, false, kDefaults}).has_value());
  EXPECT_EQ(asked.consent.wait_until(Clock::now()), kDefaults);
  EXPECT_EQ(printed, (Lines{"allowed 1234 5678 9012 automatically because --yes was given"}));
}

TEST_F(HostConsoleRun, TheQuestionTakesTheNextLine) {
  const auto asked = request(kView, kView, kAll);
  events.send(ShareEvent::AccessRequest{asked});
  events.send(ShareEvent::Stopped{});
  ASSERT_EQ(::write(input_pipe[1], "y\n", 2), 2);
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(asked.consent.wait_until(Clock::now()), kView);
  EXPECT_EQ(printed.back(), "  allowed: " + kView.describe());
  EXPECT_EQ(printed.size(), 7u);  // the question's six lines, then the answer
}

TEST_F(HostConsoleRun, TypedLinesGoOutAsChat) {
  auto [tx, rx] = tavrik_base::unbounded_channel<std::string>();
  chat = std::move(rx);
  tx.send("hello");
  tx.send("you there?");
  server.refuse = "nobody is connected";
  events.send(ShareEvent::Stopped{});
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(printed, (Lines{"  not sent: nobody is connected", "  not sent: nobody is connected"}));
  ASSERT_EQ(server.commands.size(), 2u);
  EXPECT_EQ(server.commands[1].as<ShareCommand::Say>()->text, "you there?");

  // Sent ones are shown as the peer will see them.
  printed.clear();
  server.refuse.reset();
  auto [tx2, rx2] = tavrik_base::unbounded_channel<std::string>();
  chat = std::move(rx2);
  tx2.send("hi");
  events.send(ShareEvent::Stopped{});
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(printed, (Lines{"  [you] hi"}));
}

}  // namespace
}  // namespace tavrik::host
