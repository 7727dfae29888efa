// A password prompt on a real (pseudo-)terminal: what is typed never shows, and the terminal
// echoes again afterwards, also when the prompt is interrupted with Ctrl+C.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "stdin_reader.hpp"

namespace tavrik::console {
namespace {

class Prompt : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    ASSERT_EQ(::pipe(answer_), 0);
  }
  void TearDown() override {
    ::close(master_);
    ::close(answer_[0]);
    if (answer_[1] >= 0) ::close(answer_[1]);
  }

  // A child with the terminal as its controlling terminal, standard input and output asks for a
  // hidden answer and writes what it read to the answer pipe.
  void start_child() {
    std::string slave_name = ::ptsname(master_);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::setsid();
      int slave = ::open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
      if (slave < 0) ::_exit(3);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ReadLine got = ask("Password: ", true);
      (void)!::write(answer_[1], got.bytes.data(), got.bytes.size());
      ::_exit(0);
    }
    ::close(answer_[1]);
    answer_[1] = -1;
  }

  // Everything the terminal showed until `wanted` appears (or the child is gone and nothing
  // more comes).
  std::string screen_until(const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (screen_.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char chunk[256];
      ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) break;  // EIO once the child's side is closed
      screen_.append(chunk, static_cast<std::size_t>(n));
    }
    return screen_;
  }

  int wait_child() {
    int status = 0;
    ::waitpid(child_, &status, 0);
    return status;
  }

  bool echoing() const {
    struct termios mode{};
    EXPECT_EQ(::tcgetattr(master_, &mode), 0);
    return (mode.c_lflag & ECHO) != 0;
  }

  int master_ = -1;
  int answer_[2] = {-1, -1};
  pid_t child_ = -1;
  std::string screen_;
};

TEST_F(Prompt, TheAnswerIsReadButNeverShown) {
  start_child();
  ASSERT_NE(screen_until("Password: ").find("Password: "), std::string::npos);
  ASSERT_EQ(::write(master_, "hunter2\n", 8), 8);
  const int status = wait_child();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  char buffer[64];
  ssize_t n = ::read(answer_[0], buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "hunter2\n");
  const std::string shown = screen_until("\n");
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  EXPECT_TRUE(echoing());
}

TEST_F(Prompt, CtrlCLeavesAnEchoingTerminal) {
  start_child();
  ASSERT_NE(screen_until("Password: ").find("Password: "), std::string::npos);
  ASSERT_EQ(::write(master_, "hun\x03", 4), 4);  // Ctrl+C in the middle of typing
  const int status = wait_child();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(echoing());
  EXPECT_EQ(screen_until("hun").find("hun"), std::string::npos);
}

}  // namespace
}  // namespace tavrik::console
