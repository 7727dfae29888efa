// Passwords typed at a real (pseudo-)terminal never show: `tavrik password` and the password
// question of `tavrik saved os` switch echo off while they read, and the account name stays
// visible as it is typed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "machine.hpp"

namespace tavrik::testing {
namespace {

class OnATerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
  }
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      wait_child();
    }
    ::close(master_);
  }

  // The program with the terminal as its controlling terminal and all three standard streams.
  void start(std::vector<std::string> args) {
    std::vector<std::string> argv_text{TAVRIK_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string slave_name = ::ptsname(master_);
    const std::string root = machine_.root().string(), home = "HOME=" + machine_.home().string(),
                      path = "PATH=" + machine_.bin().string();
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::setsid();
      int slave = ::open(slave_name.c_str(), O_RDWR);
      if (slave < 0 || ::chdir(root.c_str()) != 0) ::_exit(3);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::putenv(const_cast<char*>(home.c_str()));
      ::putenv(const_cast<char*>(path.c_str()));
      ::execv(argv[0], argv.data());
      ::_exit(4);
    }
  }

  // Everything the terminal showed until `wanted` appears (or the program is gone).
  const std::string& screen_until(const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (screen_.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char chunk[512];
      ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) break;  // EIO once the program's side is closed
      screen_.append(chunk, static_cast<std::size_t>(n));
    }
    return screen_;
  }

  bool echoing() const {
    struct termios mode{};
    EXPECT_EQ(::tcgetattr(master_, &mode), 0);
    return (mode.c_lflag & ECHO) != 0;
  }

  // Waits for the program to switch echo off (it does so before it reads the answer).
  bool echo_goes_off() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (echoing()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ::usleep(2000);
    }
    return true;
  }

  void type(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

  int wait_child() {
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
    return status;
  }

  Machine machine_;
  int master_ = -1;
  pid_t child_ = -1;
  std::string screen_;
};

TEST_F(OnATerminal, PasswordIsNotEchoed) {
  start({"password", "--data-dir", "data"});
  ASSERT_NE(screen_until("is visible to every other program on this machine.").find("visible"), std::string::npos);
  ASSERT_TRUE(echo_goes_off());
  type("never on screen 42\n");
  ASSERT_NE(screen_until("verifier, which can check").find("Done."), std::string::npos) << screen_;
  const int status = wait_child();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(screen_.find("never on screen"), std::string::npos) << screen_;
  EXPECT_TRUE(echoing());
}

TEST_F(OnATerminal, SavedOsShowsTheNameButNotThePassword) {
  const std::string fingerprint(64, 'a');
  start({"saved", "os", fingerprint, "--data-dir", "data"});
  ASSERT_NE(screen_until("Account name (enter to leave unchanged): ").find("Account name"), std::string::npos);
  EXPECT_TRUE(echoing());
  type("alice\n");
  ASSERT_NE(screen_until("Password (enter to leave unchanged): ").find("Password ("), std::string::npos);
  ASSERT_TRUE(echo_goes_off());
  type("hunter2 secret\n");
  ASSERT_NE(screen_until("Forget it:").find("Saved."), std::string::npos) << screen_;
  const int status = wait_child();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(screen_.find("alice"), std::string::npos) << screen_;
  EXPECT_EQ(screen_.find("hunter2"), std::string::npos) << screen_;
  EXPECT_TRUE(echoing());
}

}  // namespace
}  // namespace tavrik::testing
