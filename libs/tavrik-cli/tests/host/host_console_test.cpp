// The host's console while peers come and go: a viewer played by hand signs in by password or
// asks the person at the host, who answers on standard input.

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "host_support.hpp"
#include "tavrik-proto/access.hpp"

namespace tavrik::testing {
namespace {

using tavrik_net::link::Control;
using tavrik_proto::access::AuthMethod;
using tavrik_proto::access::AuthOutcome;
using tavrik_proto::access::Permissions;
using tavrik_proto::control::ByeReason;

constexpr Permissions kView{Permissions::VIEW};
constexpr Permissions kControl{Permissions::VIEW | Permissions::INPUT};
// What a viewer asks for that wants everything a session can carry, tunnels included.
constexpr Permissions kEverythingButAdministrator{0x1F};
// What "yes" gives that viewer with the default settings: tunnels are never suggested.
constexpr Permissions kDefaultSuggested{0x0F};

// Nobody can sign in by password: only the person at the host lets a peer in.
constexpr const char* kAskOnly = "one-time-password no\n";

// A whole session by password: the peer is let in, offered the --send files, leaves, and the
// host stops after its one session.
TEST_F(HostTest, PasswordSessionFromConnectionToSummary) {
  const auto first = (data() / "first.txt").string(), second = (data() / "second.txt").string();
  std::ofstream(first) << "one";
  std::ofstream(second) << "two";
  RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", "correct horse", "--yes", "--sessions", "1",
                                "--send", first, "--send", second}));
  ASSERT_TRUE(host.started()) << host.out();
  auto viewer = host.viewer();
  ASSERT_TRUE(viewer);
  auto result = viewer->sign_in_with_password("correct horse", kControl);
  ASSERT_TRUE(result && result->outcome == AuthOutcome::Granted);

  const std::string viewer_id = tavrik_session::testing::test_identity(0x51)->device_id.short_id();
  ASSERT_TRUE(host.next("  offering " + second + "\n")) << host.out();
  // (What the host found out about reaching it from elsewhere may come between these.)
  EXPECT_TRUE(has_shape(host.out(), "\na connection from 127.0.0.1:#, checking who it is ...\n")) << host.out();
  const std::string connected = fmt::format(
      "\npeer connected from 127.0.0.1:#\n"
      "  session 0x* with scripted viewer ({})\n"
      "  path    L0 direct on the local network\n"
      "  words   {}\n"
      "  allowed {}\n"
      "  offering {}\n"
      "  offering {}\n",
      viewer_id, viewer->words(), kControl.describe(), first, second);
  EXPECT_TRUE(has_shape(host.out(), connected)) << host.out();

  viewer->link().shutdown(ByeReason::Closed, "that is all");
  Result ran = host.child().wait(kPatience);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(has_shape(ran.out, "\n  sent # frame*, skipped # unchanged, # KB out in #.# s (# kbit/s)\n")) << ran.out;
  EXPECT_TRUE(has_shape(ran.out, "\n  injected # input event*, # refused by the input backend\n")) << ran.out;
  EXPECT_TRUE(ran.out.ends_with("\nsession ended\n") || has_shape(ran.out, "\nsession ended: *\n")) << ran.out;
  // The host waited once before its peer came.
  EXPECT_EQ(host.count("waiting for a peer ...\n"), 1u) << ran.out;
}

// The person at the host answers on standard input: the host's line and what the viewer gets.
TEST_F(HostTest, ConsentAnsweredOnStandardInput) {
  const std::string nobody = "  nothing to read an answer from, so refused. Use --yes for an unattended host.\n";
  struct Row {
    std::optional<std::string> answer;  // none: standard input is at its end
    std::string line;
    Permissions granted;  // empty: the viewer is turned away
  };
  const Row rows[] = {
      {"YES \n", "  allowed: " + kDefaultSuggested.describe() + "\n", kDefaultSuggested},
      {" v\n", "  allowed: watching only\n", kView},
      {"View\n", "  allowed: watching only\n", kView},
      {"no\n", "  refused\n", {}},
      {"whatever\n", "  refused\n", {}},
      {"\n", "  refused\n", {}},
      {std::nullopt, nobody, {}},
  };
  settings(kAskOnly);
  for (const auto& row : rows) {
    const std::string name = row.answer.value_or("(end of input)");
    RunningHost host(host_launch({"--bind", "127.0.0.1:0"}));
    if (!row.answer) host.child().close_input();
    ASSERT_TRUE(host.started()) << host.out();
    auto viewer = host.asking(kEverythingButAdministrator, "please");
    ASSERT_TRUE(viewer) << name;
    if (row.answer) host.child().write(*row.answer);
    auto result = viewer->next_control<Control::AuthResult>();
    ASSERT_TRUE(result) << name;
    ASSERT_TRUE(host.next(row.line)) << name << host.out();
    if (!row.answer) {
      // Nobody refused: there was nobody to answer.
      EXPECT_EQ(result->outcome, AuthOutcome::NoAnswer) << name;
      EXPECT_EQ(result->detail, "nobody at that computer could answer") << name;
    } else if (row.granted.empty()) {
      EXPECT_EQ(result->outcome, AuthOutcome::Denied) << name;
    } else {
      EXPECT_EQ(result->outcome, AuthOutcome::Granted) << name;
      EXPECT_EQ(result->granted, row.granted) << name;
    }
  }
}

// The question names the peer, what it asks for, the words to compare and the time left.
TEST_F(HostTest, ConsentQuestion) {
  settings(kAskOnly + std::string("prompt-seconds 2\n"));
  RunningHost host(host_launch({"--bind", "127.0.0.1:0"}));
  ASSERT_TRUE(host.started()) << host.out();
  auto viewer = host.viewer();
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->challenge());
  ASSERT_TRUE(viewer->send_request(AuthMethod::Prompt, kControl));
  ASSERT_TRUE(host.next("seconds)\n")) << host.out();

  const std::string viewer_id = tavrik_session::testing::test_identity(0x51)->device_id.short_id();
  const std::string fingerprint = tavrik_session::testing::test_identity(0x51)->device_id.fingerprint();
  const std::string question = fmt::format(
      "\n\n  scripted viewer ({}) at 127.0.0.1:# wants to {}.\n"
      "  identifier  {}\n"
      "  fingerprint {}\n"
      "  words       {}   <- these must match what the other person sees\n"
      "  Allow? yes / view / no   (#",
      viewer_id, kControl.describe(), viewer_id, fingerprint, viewer->words());
  EXPECT_TRUE(has_shape(host.out(), question)) << host.out();
  // Prompt seconds below 6 are 5.
  const auto open = host.out().rfind("   (");
  const int seconds = std::stoi(host.out().substr(open + 4));
  EXPECT_TRUE(seconds == 4 || seconds == 5) << seconds;

  host.child().write("n\n");
  auto result = viewer->next_control<Control::AuthResult>();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, AuthOutcome::Denied);
  EXPECT_TRUE(host.next(fmt::format("  refused\nrefused {} (127.0.0.1:", viewer_id))) << host.out();
}

// "waiting for a peer" once per idle spell: not again while nobody comes, once more after a peer
// went.
TEST_F(HostTest, IdleHostSaysItIsWaitingOncePerSpell) {
  settings(kAskOnly);
  RunningHost host(host_launch({"--bind", "127.0.0.1:0"}));
  ASSERT_TRUE(host.started()) << host.out();
  // The server looks for a peer five times a second; three of its waits pass here.
  host.child().collect_for(700ms);
  EXPECT_EQ(host.count("waiting for a peer ...\n"), 1u) << host.out();

  auto viewer = host.viewer();
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->challenge());
  viewer->link().shutdown(ByeReason::Closed, "changed my mind");
  const std::string viewer_id = tavrik_session::testing::test_identity(0x51)->device_id.short_id();
  ASSERT_TRUE(host.next(fmt::format("refused {} (127.0.0.1:", viewer_id))) << host.out();
  ASSERT_TRUE(host.next("waiting for a peer ...\n")) << host.out();
  host.child().collect_for(700ms);
  EXPECT_EQ(host.count("waiting for a peer ...\n"), 2u) << host.out();
}

// With --chat, typed lines go to the peer, but the line typed after the question is the answer
// and never a chat line.
TEST_F(HostTest, AnAnswerIsNeverSentAsChat) {
  settings(kAskOnly);
  RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--chat"}));
  ASSERT_TRUE(host.started()) << host.out();
  // What ends the chat is said too: the end of input ends the chat alone.
  EXPECT_NE(host.out().find("  chat           type a line and press enter; it goes to whoever is watching\n"
                            "                 Ctrl+D ends the chat, not the host; Ctrl+C stops the host\n\n"),
            std::string::npos)
      << host.out();

  host.child().write("anyone there?\n");
  ASSERT_TRUE(host.next("  not sent: nobody is connected\n")) << host.out();

  auto viewer = host.asking(kView);
  ASSERT_TRUE(viewer);
  host.child().write("yes\n");
  auto result = viewer->next_control<Control::AuthResult>();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, AuthOutcome::Granted);
  ASSERT_TRUE(host.next("  allowed: " + kView.describe() + "\n")) << host.out();

  host.child().write("hello\n");
  ASSERT_TRUE(host.next("  [you] hello\n")) << host.out();
  EXPECT_EQ(host.count("[you] yes"), 0u) << host.out();
}

// The end of input ends the host's chat and nothing else, as its banner says: the host goes on
// sharing, lets a viewer in and prints what it says.
TEST_F(HostTest, TheEndOfInputEndsTheChatNotTheHost) {
  RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--chat", "--password", "correct horse", "--yes"}));
  ASSERT_TRUE(host.started()) << host.out();
  host.child().write("before anybody came\n");
  ASSERT_TRUE(host.next("  not sent: nobody is connected\n")) << host.out();
  host.child().close_input();

  auto viewer = host.viewer();
  ASSERT_TRUE(viewer);
  auto result = viewer->sign_in_with_password("correct horse", kView);
  ASSERT_TRUE(result && result->outcome == AuthOutcome::Granted);
  ASSERT_TRUE(viewer->link().send_control(Control::Chat{"still there?"}));
  ASSERT_TRUE(host.next("  [scripted viewer] still there?\n")) << host.out();
}

// The one-time password from the banner.
std::string one_time_password(const std::string& out) {
  const std::string label = "  password       ";
  const auto at = out.find(label);
  if (at == std::string::npos) return {};
  return out.substr(at + label.size(), out.find('\n', at) - at - label.size());
}

// Nobody answers the question (standard input stays open and silent): the console goes on
// meanwhile, so a viewer with the one-time password is seen coming in at once; at the question's
// deadline it is taken off the screen, and the session's summary tells the session's own length.
TEST_F(HostTest, AnUnansweredQuestionNeverHoldsTheConsole) {
  settings("prompt-seconds 5\n");
  RunningHost host(host_launch({"--bind", "127.0.0.1:0"}));
  ASSERT_TRUE(host.started()) << host.out();
  const std::string password = one_time_password(host.out());
  ASSERT_EQ(password.size(), 8u) << host.out();

  auto asking = host.asking(kView);
  ASSERT_TRUE(asking);

  auto second = host.viewer();
  ASSERT_TRUE(second);
  auto result = second->sign_in_with_password(password, kView);
  ASSERT_TRUE(result && result->outcome == AuthOutcome::Granted);
  ASSERT_TRUE(host.next("peer connected from 127.0.0.1:")) << host.out();

  ASSERT_TRUE(host.next("  no answer in time: refused\n")) << host.out();
  auto refused = asking->next_control<Control::AuthResult>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->outcome, AuthOutcome::NoAnswer);

  second->link().shutdown(ByeReason::Closed, "that is all");
  ASSERT_TRUE(host.next("session ended")) << host.out();
  EXPECT_EQ(host.count("  allowed: "), 0u) << host.out();
  const auto out_in = host.out().rfind(" KB out in ");
  ASSERT_NE(out_in, std::string::npos) << host.out();
  // The session ran from before the question's deadline to after it.
  EXPECT_GE(std::stod(host.out().substr(out_in + 11)), 1.0) << host.out();
}

// The viewer gives up while it is being asked about: the question goes at once, long before its
// 30 seconds are up.
TEST_F(HostTest, AQuestionGoesAsSoonAsItsViewerLeaves) {
  settings(kAskOnly);
  RunningHost host(host_launch({"--bind", "127.0.0.1:0"}));
  ASSERT_TRUE(host.started()) << host.out();
  auto viewer = host.asking(kView);
  ASSERT_TRUE(viewer);
  viewer->link().shutdown(ByeReason::Closed, "never mind");
  const std::string viewer_id = tavrik_session::testing::test_identity(0x51)->device_id.short_id();
  ASSERT_TRUE(host.next(fmt::format("  no answer in time: refused (the other machine stopped waiting)\n"
                                    "refused {} (127.0.0.1:",
                                    viewer_id)))
      << host.out();
}

// With --yes, a viewer signed in to watch that asks for the keyboard and mouse too gets that, and
// not the clipboard and files besides.
TEST_F(HostTest, WithYesAMidSessionRequestGetsNoMoreThanItAsked) {
  RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", "correct horse", "--yes"}));
  ASSERT_TRUE(host.started()) << host.out();
  auto viewer = host.viewer();
  ASSERT_TRUE(viewer);
  auto result = viewer->sign_in_with_password("correct horse", kView);
  ASSERT_TRUE(result && result->outcome == AuthOutcome::Granted);
  ASSERT_TRUE(viewer->link().send_control(Control::AccessRequest{kControl, "to type"}));
  auto decision = viewer->next_control<Control::AccessDecision>();
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->granted, kControl);
  const std::string viewer_id = tavrik_session::testing::test_identity(0x51)->device_id.short_id();
  EXPECT_TRUE(host.next(fmt::format("allowed {} automatically because --yes was given\n"
                                    "  permissions are now: {}\n",
                                    viewer_id, kControl.describe())))
      << host.out();
}

// A viewer that could only watch lets go of everything as it hangs up; its session ends without a
// complaint about refused input.
TEST_F(HostTest, AWatchOnlySessionEndsWithoutAComplaint) {
  RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", "correct horse", "--yes", "--sessions", "1"}));
  ASSERT_TRUE(host.started()) << host.out();
  auto viewer = host.viewer();
  ASSERT_TRUE(viewer);
  auto result = viewer->sign_in_with_password("correct horse", kView);
  ASSERT_TRUE(result && result->outcome == AuthOutcome::Granted);
  const auto before = viewer->written();
  ASSERT_TRUE(viewer->send_input(tavrik_pal::input::InputMessage::ReleaseAll{}));
  ASSERT_TRUE(viewer->wait_written(before + 1));
  viewer->link().shutdown(ByeReason::Closed, "bye");
  Result ran = host.child().wait(kPatience);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(has_shape(ran.out, "\n  injected 0 input events, 0 refused by the input backend\nsession ended")) << ran.out;
  EXPECT_EQ(ran.out.find("not permitted"), std::string::npos) << ran.out;
}

}  // namespace
}  // namespace tavrik::testing
