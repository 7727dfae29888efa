// `tavrik host` with strangers at its door, as a hostile peer would stand there: hundreds of
// connections from one address that never say a word, and one that completes the secure handshake
// and stops at the password prompt. A viewer from another address still gets in at once, and the
// host holds no more descriptors than its bound on connections not let in yet allows.

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "private_network.hpp"
#include "spawn.hpp"
#include "support/scripted_viewer.hpp"
#include "support/test_host.hpp"
#include "tavrik-base/text.hpp"

namespace tavrik::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "correct horse";
// What the host's bound lets one source hold while it signs in, and the descriptors each holds.
constexpr std::size_t kPerSource = 8;
constexpr std::size_t kDescriptorsEach = 2;
// Silent connections: enough to have filled the host's descriptor table many times over before.
constexpr int kSilent = 300;

// Signing in takes an Argon2id run of 19 MiB on the viewer's side, which the sanitizers slow down
// many times over; the strangers would hold the door for 10 s (silent) and 180 s (at the prompt),
// so anything under 10 s shows that they do not, with room for a loaded machine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kPromptly = 15s;
#else
constexpr auto kPromptly = 8s;
#endif
constexpr auto kPatience = 30s;

std::size_t descriptors_of(pid_t pid) {
  std::size_t n = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++n;
  }
  return n;
}

class Strangers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { no_network_ = enter_private_network(); }
  void SetUp() override {
    if (no_network_) GTEST_SKIP() << *no_network_;
  }

  Launch tavrik(std::vector<std::string> args) const {
    return Launch{.args = std::move(args),
                  .env = {{"COMPUTERNAME", "door test"}, {"HOME", home_.path().string()}},
                  .timeout = std::chrono::duration_cast<std::chrono::seconds>(kPatience)};
  }
  std::string data(std::string_view who) const { return (home_.path() / who).string(); }

  static std::optional<std::string> no_network_;
  tavrik_session::testing::TempFolder home_;
};
std::optional<std::string> Strangers::no_network_;

TEST_F(Strangers, AViewerGetsInWhileStrangersCrowdTheDoor) {
  Child host(TAVRIK_PROGRAM, tavrik({"host", "--data-dir", data("host"), "--no-relays", "--bind", "127.0.0.1:0",
                                     "--password", kPassword}));
  ASSERT_TRUE(host.wait_for("waiting for a peer ...\n", kPatience)) << host.out() << host.err();
  const std::string label = "  listening on   ";
  const auto at = host.out().find(label) + label.size();
  const auto address = tavrik_base::SocketAddress::parse(host.out().substr(at, host.out().find('\n', at) - at));
  ASSERT_TRUE(address) << host.out();
  const std::size_t at_rest = descriptors_of(host.pid());

  // A stranger that completes the secure handshake, then stays at the password prompt.
  auto socket = tavrik_session::testing::connect_from("127.0.0.2", *address);
  ASSERT_TRUE(socket) << socket.error();
  auto transport = tavrik_net::tcp::TcpTransport::adopt(std::move(*socket), tavrik_net::transport::Route::LocalNetwork);
  ASSERT_TRUE(transport);
  tavrik_session::testing::ViewerOptions stranger;
  stranger.identity = tavrik_session::testing::test_identity(0x66);
  auto stalled = tavrik_session::testing::ScriptedViewer::over(std::move(*transport), stranger);
  ASSERT_TRUE(stalled) << stalled.error();
  ASSERT_TRUE(stalled->challenge());

  // And a crowd from the same address that never says a word.
  std::vector<tavrik_base::Fd> silent;
  for (int i = 0; i < kSilent; ++i) {
    auto one = tavrik_session::testing::connect_from("127.0.0.2", *address);
    ASSERT_TRUE(one) << i << ": " << one.error();
    silent.push_back(std::move(*one));
  }
  const std::size_t bound = at_rest + kPerSource * kDescriptorsEach;
  EXPECT_LE(descriptors_of(host.pid()), bound + 4) << host.out();

  const auto start = Clock::now();
  Child viewer(TAVRIK_PROGRAM, tavrik({"connect", address->text(), "--data-dir", data("viewer"), "--no-relays",
                                       "--password", kPassword, "--seconds", "1"}));
  ASSERT_TRUE(viewer.wait_for("\nCONNECTED\n", kPromptly)) << viewer.out() << viewer.err() << host.out();
  EXPECT_LT(Clock::now() - start, kPromptly);
  EXPECT_LE(descriptors_of(host.pid()), bound + 6) << host.out();  // the viewer's session besides
  const Result ran = viewer.wait(kPatience);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(host.wait_for("8 connections from 127.0.0.2 are signing in at once", kPatience)) << host.out();
}

}  // namespace
}  // namespace tavrik::testing
