// How `tavrik host` ends when it is told to: by a signal in the middle of a session or of a
// question, and when it was started with one of its standard descriptors closed.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "host_support.hpp"
#include "support/stoppable_reads.hpp"
#include "tavrik-base/fd.hpp"
#include "terminal_child.hpp"
#include "tavrik-proto/access.hpp"

namespace tavrik::testing {
namespace {

using tavrik_net::link::Control;
using tavrik_proto::access::AuthMethod;
using tavrik_proto::access::AuthOutcome;
using tavrik_proto::access::Permissions;
using Video = tavrik_proto::session::Incoming::Video;

constexpr Permissions kWatchAndControl{Permissions::VIEW | Permissions::INPUT};
constexpr const char* kStopPassword = "correct horse";

std::string stopped_viewer_id() { return tavrik_session::testing::test_identity(0x51)->device_id.short_id(); }

std::string stop_signal_text(int number) {
  switch (number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "SIGHUP";
  }
}

// A viewer let in by the password, once the first picture of its session has come.
std::unique_ptr<tavrik_session::testing::ScriptedViewer> watching_viewer(const tavrik_net::tcp::SocketAddress& host) {
  auto connected = tavrik_session::testing::ScriptedViewer::connect(host);
  if (!connected) {
    ADD_FAILURE() << "the viewer could not connect: " << connected.error();
    return nullptr;
  }
  auto viewer = std::make_unique<tavrik_session::testing::ScriptedViewer>(std::move(*connected));
  auto result = viewer->sign_in_with_password(kStopPassword, kWatchAndControl);
  if (!result || result->outcome != AuthOutcome::Granted) {
    ADD_FAILURE() << "the viewer was not let in";
    return nullptr;
  }
  if (!viewer->next_message<Video>(kPatience)) {
    ADD_FAILURE() << "no picture came";
    return nullptr;
  }
  return viewer;
}

// Ctrl+C, SIGTERM or SIGHUP in the middle of a session: the viewer is told, the recording is
// finished so that it plays back whole, the history has the session's line, the summary is
// printed, and the host exits with 128 + the signal.
TEST_F(HostTest, ASignalEndsTheSessionInOrder) {
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string name = stop_signal_text(number);
    SCOPED_TRACE(name);
    const std::string recording = (data() / (name + ".tvrec")).string();
    std::filesystem::remove(data() / "history.txt");
    RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", kStopPassword, "--yes", "--record", recording}));
    ASSERT_TRUE(host.started()) << host.out();
    auto viewer = watching_viewer(host.address());
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(host.next("  recording this session to ")) << host.out();

    host.child().signal(number);
    const auto told = viewer->ended(kPatience);
    Result ran = host.child().wait(kPatience);
    EXPECT_EQ(ran.status, 128 + number) << ran.err;
    EXPECT_TRUE(told) << "the viewer was never told";
    // Ctrl+C is the person at the host; the other two come from the system.
    EXPECT_TRUE(told.value_or("").ends_with(number == SIGINT ? "the person at that computer disconnected you"
                                                             : "that computer stopped sharing its screen"))
        << told.value_or("");
    EXPECT_EQ(ran.err, "");
    // The summary follows the line that says why the host stops, and ends what it prints.
    const auto stopping =
        ran.out.find(fmt::format("\nstopping on {}: ending the session in order (a second signal stops at once)\n", name));
    ASSERT_NE(stopping, std::string::npos) << ran.out;
    EXPECT_TRUE(has_shape(ran.out.substr(stopping), "\n  sent # frame*, skipped # unchanged, # KB out in #.# s (# kbit/s)\n"
                                                    "  injected # input event*, # refused by the input backend\n"
                                                    "session ended\n"))
        << ran.out;
    EXPECT_TRUE(ran.out.ends_with("\nsession ended\n")) << ran.out;

    const std::string history = read_file((data() / "history.txt").string());
    EXPECT_TRUE(has_shape(history, fmt::format("\n#\tin\t{}\tscripted viewer\t127.0.0.1:#\tL0 direct on the local "
                                               "network\t#\tview input\tended\t",
                                               stopped_viewer_id())))
        << history;
    Result played = run_tavrik({"play", recording});
    EXPECT_EQ(played.status, 0) << played.out << played.err;
  }
}

// A question on screen when the signal comes is withdrawn: the viewer hears that nobody answered,
// and the host stops without waiting out the question's time.
TEST_F(HostTest, ASignalWithdrawsTheQuestionOnScreen) {
  settings("one-time-password no\n");
  RunningHost host(host_launch({"--bind", "127.0.0.1:0"}));
  ASSERT_TRUE(host.started()) << host.out();
  auto viewer = host.asking(kWatchAndControl);
  ASSERT_TRUE(viewer);

  const auto signalled = std::chrono::steady_clock::now();
  host.child().signal(SIGINT);
  auto result = viewer->next_control<Control::AuthResult>(kPatience);
  Result ran = host.child().wait(kPatience);
  // The question had 30 seconds left.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(20));
  EXPECT_EQ(ran.status, 130) << ran.err;
  // (What the host found out about reaching it from elsewhere may come between these.)
  const auto question = ran.out.find("  Allow? yes / view / no   (");
  const auto withdrawn = ran.out.find("\n  no answer: refused, as this host is stopping\n");
  EXPECT_TRUE(question != std::string::npos && withdrawn != std::string::npos && question < withdrawn) << ran.out;
  EXPECT_TRUE(ran.out.ends_with("\nstopping on SIGINT\n")) << ran.out;
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, AuthOutcome::NoAnswer);  // nobody said no
  EXPECT_EQ(result->detail, "nobody answered at that computer");
}

// A recording that takes nothing (a pipe nobody reads) holds the session, so it cannot end in
// order: a second signal ends the host at once, and without one the host stops by itself once
// the session has had its time to end.
TEST_F(HostTest, ASessionThatCannotEndInOrder) {
  const std::string gave_up = "\n  the session did not end within 10 s, so this host stops without it\n";
  for (const std::optional<int> second : {std::optional<int>(SIGTERM), std::optional<int>()}) {
    SCOPED_TRACE(second ? "a second signal" : "no second signal");
    const std::string fifo = (data() / "held.tvrec").string();
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading first, so that the host's open for writing does not wait; never read.
    const tavrik_base::Fd held(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(held);
    const int capacity = ::fcntl(held.get(), F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);

    RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", kStopPassword, "--yes", "--record", fifo}));
    ASSERT_TRUE(host.started()) << host.out();
    auto viewer = watching_viewer(host.address());
    ASSERT_TRUE(viewer);
    // The pipe fills as the pictures are recorded; from then on the recording holds the session.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    int waiting = 0;
    while ((::ioctl(held.get(), FIONREAD, &waiting) != 0 || waiting < capacity) && std::chrono::steady_clock::now() < deadline) {
      (void)viewer->next_message<Video>(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(waiting, capacity);

    host.child().signal(SIGINT);
    ASSERT_TRUE(host.next("stopping on SIGINT: ending the session in order")) << host.out();
    const auto asked = std::chrono::steady_clock::now();
    if (second) host.child().signal(*second);
    Result ran = host.child().wait(kPatience);
    const auto took = std::chrono::steady_clock::now() - asked;
    if (second) {
      EXPECT_EQ(ran.signal, second);  // ended by it, not by an exit of its own
      EXPECT_LT(took, std::chrono::seconds(5));
      EXPECT_EQ(ran.out.find(gave_up), std::string::npos) << ran.out;
    } else {
      EXPECT_EQ(ran.status, 130) << ran.err;
      EXPECT_GE(took, std::chrono::seconds(9));
      EXPECT_NE(ran.out.find(gave_up), std::string::npos) << ran.out;
    }
    EXPECT_EQ(ran.out.find("session ended"), std::string::npos) << ran.out;
  }
}

// The window running the host is closed: SIGHUP comes, and every write to the terminal fails from
// then on, the line that says why the host stops first among them. The stop goes on without its
// lines: the viewer is told, the recording is finished, the history has the session's line, and
// the host exits with 129.
TEST_F(HostTest, AClosedWindowEndsTheSessionInOrder) {
  const std::string recording = (data() / "window.tvrec").string();
  std::filesystem::remove(data() / "history.txt");
  TerminalChild host(TAVRIK_PROGRAM,
                     host_launch({"--bind", "127.0.0.1:0", "--password", kStopPassword, "--yes", "--record", recording}));
  ASSERT_TRUE(host.wait_for("waiting for a peer ...\n", kPatience)) << host.out();
  const auto port = listening_port(host.out());
  ASSERT_TRUE(port) << host.out();
  auto viewer = watching_viewer(*tavrik_net::tcp::SocketAddress::parse(fmt::format("127.0.0.1:{}", *port)));
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(host.wait_for("  recording this session to ", kPatience)) << host.out();

  host.close_window();
  const auto told = viewer->ended(kPatience);
  const Result ran = host.wait(kPatience);
  EXPECT_EQ(ran.status, 129) << host.out();
  EXPECT_TRUE(told.value_or("").ends_with("that computer stopped sharing its screen")) << told.value_or("never told");
  const std::string history = read_file((data() / "history.txt").string());
  EXPECT_TRUE(has_shape(history, fmt::format("\n#\tin\t{}\tscripted viewer\t127.0.0.1:#\t*\tended\t", stopped_viewer_id())))
      << history;
  const Result played = run_tavrik({"play", recording});
  EXPECT_EQ(played.status, 0) << played.out << played.err;
}

// Loopback's socket buffers, as TCP sizes them for the sockets made in this test's network, made
// small for as long as this lives: a viewer that stops reading then holds the host's sending at
// once rather than after megabytes.
class SmallSocketBuffers {
 public:
  SmallSocketBuffers() {
    for (const auto* name : kNames) {
      saved_.push_back(read_file(name));
      if (saved_.back().empty() || !write(name, "4096 16384 16384")) {
        problem_ = std::string(name) + " could not be set";
        return;
      }
    }
  }
  ~SmallSocketBuffers() {
    for (std::size_t i = 0; i < saved_.size(); ++i) (void)write(kNames[i], saved_[i]);
  }
  const std::optional<std::string>& problem() const { return problem_; }

 private:
  static constexpr const char* kNames[] = {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"};
  static bool write(const char* name, const std::string& value) {
    const tavrik_base::Fd file(::open(name, O_WRONLY | O_CLOEXEC));
    return file && ::write(file.get(), value.data(), value.size()) == static_cast<ssize_t>(value.size());
  }
  std::vector<std::string> saved_;
  std::optional<std::string> problem_;
};

// The viewer's machine stopped reading (its network gone, the laptop asleep): a `tavrik connect`
// frozen by SIGSTOP. The host's sending fills, and its picture loop waits for room that never
// comes. SIGTERM still ends the session in order, within the link's farewell rather than the
// host's last resort: the history has its line and the recording plays whole.
TEST_F(HostTest, AViewerThatStoppedReadingDoesNotHoldTheStop) {
  const SmallSocketBuffers small;
  if (small.problem()) GTEST_SKIP() << *small.problem();
  const std::string recording = (data() / "held.tvrec").string();
  std::filesystem::remove(data() / "history.txt");
  // Captured as fast as it goes, the picture's cursor alone (never held back) fills the link's
  // queue within a moment once the viewer takes nothing.
  RunningHost host(host_launch(
      {"--bind", "127.0.0.1:0", "--password", kStopPassword, "--yes", "--fps", "1000", "--record", recording}));
  ASSERT_TRUE(host.started()) << host.out();
  Child viewer(TAVRIK_PROGRAM,
               Launch{.args = {"connect", fmt::format("127.0.0.1:{}", host.port()), "--password", kStopPassword,
                               "--seconds", "0", "--no-relays", "--data-dir", (data().parent_path() / "viewer").string()},
                      .env = {{"COMPUTERNAME", "viewing machine"}, {"HOME", data().parent_path().string()}}});
  ASSERT_TRUE(viewer.wait_for("\nCONNECTED\n", kPatience)) << viewer.out() << viewer.err();
  ASSERT_TRUE(host.next("  recording this session to ")) << host.out();
  viewer.signal(SIGSTOP);

  // Held once what the host has sent stops moving for a while: the viewer's window is shut.
  long unsent = -1;
  int same = 0;
  std::string seen;
  for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
       same < 15 && std::chrono::steady_clock::now() < deadline;) {
    host.child().collect_for(std::chrono::milliseconds(100));
    const long now = tavrik_session::testing::tcp_queues(host.port()).unsent;
    same = now > 0 && now == unsent ? same + 1 : 0;
    unsent = now;
    seen += fmt::format(" {}", now);
  }
  ASSERT_EQ(same, 15) << "what the host sent kept moving:" << seen << "\n" << read_file("/proc/net/tcp") << host.out();

  const auto asked = std::chrono::steady_clock::now();
  host.child().signal(SIGTERM);
  const Result ran = host.child().wait(kPatience);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(ran.status, 143) << ran.out << ran.err;
  EXPECT_EQ(ran.out.find("so this host stops without it"), std::string::npos)
      << std::chrono::duration<double>(took).count() << " s\n" << ran.out;
  EXPECT_TRUE(ran.out.ends_with("\nsession ended\n")) << ran.out;
  const std::string history = read_file((data() / "history.txt").string());
  EXPECT_TRUE(has_shape(history, "\n#\tin\t*\tviewing machine\t127.0.0.1:#\t*\tended\t")) << history;
  const Result played = run_tavrik({"play", recording});
  EXPECT_EQ(played.status, 0) << played.out << played.err;
}

// A free port on loopback in this test's own network.
std::uint16_t free_loopback_port() {
  tavrik_base::Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

// Started with standard output or standard error closed, the host keeps its sockets off 1 and 2:
// it serves a viewer rather than write its banner into its own socket.
TEST_F(HostTest, ClosedOutputDescriptorsAreNeverItsSockets) {
  for (const int closed : {STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(closed);
    const std::uint16_t port = free_loopback_port();
    ASSERT_NE(port, 0);
    Launch how = host_launch({"--bind", fmt::format("127.0.0.1:{}", port), "--password", kStopPassword, "--yes", "--sessions",
                              "1"});
    how.closed_descriptors = {closed};
    Child child(TAVRIK_PROGRAM, how);
    const auto address = *tavrik_net::tcp::SocketAddress::parse(fmt::format("127.0.0.1:{}", port));
    // Without its standard output nothing says when it listens: the viewer tries until it does.
    std::expected<tavrik_session::testing::ScriptedViewer, std::string> viewer = std::unexpected("not tried");
    for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
         !viewer && std::chrono::steady_clock::now() < deadline;) {
      viewer = tavrik_session::testing::ScriptedViewer::connect(address);
      if (!viewer) child.collect_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(viewer) << viewer.error() << child.out() << child.err();
    auto result = viewer->sign_in_with_password(kStopPassword, kWatchAndControl);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, AuthOutcome::Granted);
    EXPECT_TRUE(viewer->next_message<Video>(kPatience));
    viewer->link().shutdown(tavrik_proto::control::ByeReason::Closed, "that is all");
    Result ran = child.wait(kPatience);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(closed == STDOUT_FILENO ? ran.out : ran.err, "");
  }
}

// Started with standard input closed, the host answers a question as one nobody here can answer,
// at once, instead of reading its own socket for an answer until the question's time runs out.
TEST_F(HostTest, AClosedStandardInputIsNeverItsSocket) {
  settings("one-time-password no\n");
  Launch how = host_launch({"--bind", "127.0.0.1:0"});
  how.closed_descriptors = {STDIN_FILENO};
  RunningHost host(how);
  ASSERT_TRUE(host.started()) << host.out();
  auto viewer = host.viewer();
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->challenge());
  const auto asked = std::chrono::steady_clock::now();
  auto result = viewer->request(AuthMethod::Prompt, kWatchAndControl, {}, {}, kPatience);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, AuthOutcome::NoAnswer);
  EXPECT_EQ(result->detail, "nobody at that computer could answer");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));  // the question had 30
  EXPECT_TRUE(host.next("  nothing to read an answer from, so refused. Use --yes for an unattended host.\n"))
      << host.out();
}

}  // namespace
}  // namespace tavrik::testing
