#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "stdin_reader.hpp"
#include "stop_signals.hpp"
#include "terminal.hpp"

namespace tavrik::console {
namespace {

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    close_write();
    ::close(fds_[0]);
  }
  int read_end() const { return fds_[0]; }
  void write(std::string_view bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::vector<std::string> drain(tavrik_base::Receiver<std::string>& lines) {
  std::vector<std::string> got;
  while (auto line = lines.recv()) got.push_back(std::move(*line));
  return got;
}

TEST(LineReader, ALineTypedWhileAPromptWaitsNeverGoesToTheChat) {
  Pipe input;
  LineReader reader(input.read_end());
  auto [sender, receiver] = tavrik_base::unbounded_channel<std::string>();
  std::thread chat([&reader, s = std::move(sender)]() mutable { stdin_lines(reader, std::move(s)); });

  input.write("one\n");
  EXPECT_EQ(receiver.recv(), "one");  // the chat is reading

  // The chat reader is waiting again (or about to); the prompt's line still goes to the prompt.
  ReadLine answer = reader.prompt_line([&] { input.write("secret\n"); });
  EXPECT_EQ(answer.kind, ReadLine::Kind::Line);
  EXPECT_EQ(answer.bytes, "secret\n");

  input.write("two\n");
  EXPECT_EQ(receiver.recv(), "two");
  input.close_write();
  chat.join();
  EXPECT_TRUE(drain(receiver).empty());
}

// A question that may be taken back: its line is there once typed, and once the question is
// given up the next line is the chat's, never a later question's.
TEST(LineReader, APromptGivenUpLeavesTheNextLineToTheChat) {
  Pipe input;
  LineReader reader(input.read_end());
  auto [sender, receiver] = tavrik_base::unbounded_channel<std::string>();
  std::thread chat([&reader, s = std::move(sender)]() mutable { stdin_lines(reader, std::move(s)); });
  input.write("hello\n");
  EXPECT_EQ(receiver.recv(), "hello");  // the chat reads

  bool announced = false;
  reader.begin_prompt([&] { announced = true; });
  EXPECT_TRUE(announced);
  EXPECT_FALSE(reader.prompt_answer());  // nothing typed yet
  input.write("yes\n");
  auto answer = reader.prompt_answer(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->bytes, "yes\n");

  reader.begin_prompt();
  reader.end_prompt();  // withdrawn before anything was typed
  input.write("late\n");
  EXPECT_EQ(receiver.recv(), "late");
  input.close_write();
  chat.join();
}

// Until every byte written to the pipe has been taken by the reading thread.
void wait_until_read(int fd) {
  int unread = 0;
  while (::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) std::this_thread::yield();
}

// The chat is between two lines (it has taken one and not yet asked for the next) when a line
// started for a question completes after the question was given up: the chat's next call gets it.
TEST(LineReader, ALineFinishedAfterAQuestionWasGivenUpWaitsForTheChatsNextCall) {
  Pipe input;
  LineReader reader(input.read_end());
  input.write("hello\n");
  EXPECT_EQ(reader.chat_line().bytes, "hello\n");

  reader.begin_prompt();
  input.write("la");
  wait_until_read(input.read_end());  // the reading thread holds half a line for the question
  reader.end_prompt();
  input.write("te\n");

  std::promise<std::string> next;
  std::thread chat([&] { next.set_value(reader.chat_line().bytes); });
  auto got = next.get_future();
  const bool came = got.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!came) input.close_write();  // lets the chat thread end with the end of input
  chat.join();
  ASSERT_TRUE(came) << "the line was lost";
  EXPECT_EQ(got.get(), "late\n");
}

TEST(LineReader, ChatLinesAreTrimmedAndStopAtBadBytesOrTheEnd) {
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"line ends and empty lines", "a\r\n\n\r\n\r\r\n\n\rb\n", {"a", "\rb"}},
      {"a last line without a line feed", "x\ny", {"x", "y"}},
      {"bytes that are not UTF-8 end the reader", "ok\n\xFF\nlater\n", {"ok"}},
      {"white space inside and before is kept", "  spaced out \n", {"  spaced out "}},
  };
  for (const auto& c : cases) {
    Pipe input;
    LineReader reader(input.read_end());
    input.write(c.input);
    input.close_write();
    auto [sender, receiver] = tavrik_base::unbounded_channel<std::string>();
    stdin_lines(reader, std::move(sender));  // returns once the input ends or is refused
    EXPECT_EQ(drain(receiver), c.lines) << c.what;
  }
}

TEST(LineReader, ChatStopsWhenNobodyListens) {
  Pipe input;
  LineReader reader(input.read_end());
  auto [sender, receiver] = tavrik_base::unbounded_channel<std::string>();
  { auto gone = std::move(receiver); }
  input.write("nobody hears this\n");
  stdin_lines(reader, std::move(sender));  // would block forever if it kept reading
}

TEST(LineReader, PromptsSeeWholeLinesAndTheEndOfInput) {
  Pipe input;
  LineReader reader(input.read_end());
  input.write("name\r\npass");
  input.close_write();
  EXPECT_EQ(reader.prompt_line().bytes, "name\r\n");
  ReadLine last = reader.prompt_line();
  EXPECT_EQ(last.kind, ReadLine::Kind::Line);
  EXPECT_EQ(last.bytes, "pass");
  EXPECT_EQ(reader.prompt_line().kind, ReadLine::Kind::End);
  EXPECT_EQ(reader.prompt_line().kind, ReadLine::Kind::End);
}

TEST(LineReader, StopsWhileWaitingForInput) {
  Pipe input;
  auto reader = std::make_unique<LineReader>(input.read_end());
  auto [sender, receiver] = tavrik_base::unbounded_channel<std::string>();
  input.write("first\n");
  std::thread chat([&reader, s = std::move(sender)]() mutable {
    ReadLine line = reader->chat_line();
    s.send(line.bytes);
  });
  EXPECT_EQ(receiver.recv(), "first\n");
  chat.join();
  // The reading thread now waits for demand; destroying the reader must not hang.
  reader.reset();
}

// A pseudo-terminal stands in for the user's terminal.
class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    ::close(slave_);
    ::close(master_);
  }
  tcflag_t local_flags() const {
    struct termios mode{};
    EXPECT_EQ(::tcgetattr(slave_, &mode), 0);
    return mode.c_lflag;
  }
  // Typed at the terminal, as its user would.
  void type_in(std::string_view text) const {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(Terminal, HiddenInputSwitchesEchoOffAndBack) {
  ASSERT_TRUE(is_terminal(slave_));
  const tcflag_t before = local_flags();
  ASSERT_TRUE(before & ECHO);
  {
    HiddenInput hidden(slave_);
    EXPECT_TRUE(hidden.active());
    EXPECT_FALSE(local_flags() & ECHO);
    EXPECT_TRUE(local_flags() & ECHONL);  // the Enter key still moves to a new line
  }
  EXPECT_EQ(local_flags(), before);

  {
    HiddenInput hidden(slave_);
    restore_terminal_now();  // the path every process exit takes
    EXPECT_EQ(local_flags(), before);
  }
  EXPECT_EQ(local_flags(), before);
}

TEST_F(Terminal, PipedInputIsLeftAlone) {
  Pipe input;
  EXPECT_FALSE(is_terminal(input.read_end()));
  HiddenInput hidden(input.read_end());
  EXPECT_FALSE(hidden.active());
}

std::atomic<int> interrupts{0};
void count_interrupt(int) { interrupts.fetch_add(1); }

TEST_F(Terminal, CtrlCWhileHiddenPutsTheTerminalBackAndReachesTheOldHandler) {
  const tcflag_t before = local_flags();
  struct sigaction counting{}, previous{};
  counting.sa_handler = count_interrupt;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &counting, &previous), 0);
  {
    HiddenInput hidden(slave_);
    ASSERT_TRUE(hidden.active());
    ::raise(SIGINT);
    EXPECT_EQ(interrupts.load(), 1);
    EXPECT_EQ(local_flags(), before);
  }
  struct sigaction now{};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, count_interrupt);  // the old handler is back in place
  ::sigaction(SIGINT, &previous, nullptr);
}

// A signal that asks the command to end leaves a waiting prompt unanswered, so the command can
// end in order instead of waiting for somebody to type; a hidden prompt's terminal echoes again.
// A prompt asked after the signal is not even put.
TEST_F(Terminal, ASignalToEndInOrderLeavesThePromptUnansweredAndTheTerminalAsItWas) {
  const tcflag_t before = local_flags();
  end_in_order_on_signals();
  LineReader reader(slave_);
  std::promise<void> hidden_now;
  auto answer = std::async(std::launch::async, [&] {
    std::optional<HiddenInput> hidden;
    ReadLine read = reader.prompt_line([&] {
      hidden.emplace(slave_);
      hidden_now.set_value();
    });
    hidden.reset();
    return read;
  });
  hidden_now.get_future().wait();
  EXPECT_FALSE(local_flags() & ECHO);
  ::raise(SIGINT);  // the first: this process goes on
  const bool ended = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) type_in("too late\n");  // lets the prompt return, so the test can fail
  EXPECT_TRUE(ended) << "the prompt still waits";
  EXPECT_EQ(answer.get().kind, ReadLine::Kind::End);
  EXPECT_EQ(stop_signal(), SIGINT);
  EXPECT_EQ(local_flags(), before);

  bool announced = false;
  EXPECT_EQ(reader.prompt_line([&] { announced = true; }).kind, ReadLine::Kind::End);
  EXPECT_FALSE(announced);
  testing::forget_stop_signal();
  // Once the command goes on (a test here), the reader answers prompts again.
  std::string typed = "later\n";
  EXPECT_EQ(reader.prompt_line([&] { type_in(typed); }).bytes, typed);
}

}  // namespace
}  // namespace tavrik::console
