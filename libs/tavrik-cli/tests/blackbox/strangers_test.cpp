// `tavrik host` with strangers at its door, as a hostile peer would stand there: hundreds of
// connections from one address that never say a word, and one that completes the secure handshake
// and stops at the password prompt; crowds from many addresses that fill every place the host has
// for connections not let in yet. A viewer from another address still gets in at once, and the
// host holds no more threads and descriptors than its bounds allow.

#include <fmt/format.h>

#include <chrono>
#include <expected>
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
// The host's places for connections not let in yet, and the threads one that signs in holds; a
// connection whose place was taken holds as much until its thread has ended.
constexpr std::size_t kPlaces = 64;
constexpr std::size_t kThreadsEach = 3;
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

// A stranger that completes the secure handshake and the Hello from `source`, then stops at the
// password prompt.
std::expected<tavrik_session::testing::ScriptedViewer, std::string> stalled_from(
    std::string_view source, const tavrik_base::SocketAddress& host) {
  auto socket = tavrik_session::testing::connect_from(source, host);
  if (!socket) return std::unexpected(socket.error());
  auto transport = tavrik_net::tcp::TcpTransport::adopt(std::move(*socket), tavrik_net::transport::Route::LocalNetwork);
  if (!transport) return std::unexpected(transport.error().text());
  tavrik_session::testing::ViewerOptions stranger;
  stranger.identity = tavrik_session::testing::test_identity(0x66);
  auto stalled = tavrik_session::testing::ScriptedViewer::over(std::move(*transport), stranger);
  if (stalled && !stalled->challenge()) return std::unexpected(std::string("no challenge"));
  return stalled;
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

  // `tavrik host` with a password, listening on 127.0.0.1; its address.
  std::optional<tavrik_base::SocketAddress> start_host(std::optional<Child>& host) const {
    host.emplace(TAVRIK_PROGRAM, tavrik({"host", "--data-dir", data("host"), "--no-relays", "--bind", "127.0.0.1:0",
                                         "--password", kPassword}));
    if (!host->wait_for("waiting for a peer ...\n", kPatience)) return std::nullopt;
    const std::string label = "  listening on   ";
    const auto at = host->out().find(label) + label.size();
    return tavrik_base::SocketAddress::parse(host->out().substr(at, host->out().find('\n', at) - at));
  }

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

// Crowds from many addresses, each filling every place the host has for connections not let in
// yet: once the host closed every newcomer while they held them, the viewer included. Now the
// viewer takes a place from an address that holds the most.
TEST_F(Strangers, AViewerGetsInWhileACrowdFromManyAddressesFillsEveryPlace) {
  struct Crowd {
    const char* what;
    int addresses;
    int each;
    bool stalled;  // finish the secure handshake and the Hello, then say nothing; else say nothing at all
  };
  const Crowd crowds[] = {
      {"16 addresses x 4 at the password prompt", 16, 4, true},
      {"20 addresses x 8 silent", 20, 8, false},
  };
  for (const auto& crowd : crowds) {
    SCOPED_TRACE(crowd.what);
    std::optional<Child> host;
    const auto address = start_host(host);
    ASSERT_TRUE(address) << host->out() << host->err();
    const std::size_t fds_at_rest = descriptors_of(host->pid());
    const std::size_t threads_at_rest = threads_of(host->pid());

    std::vector<tavrik_session::testing::ScriptedViewer> stalled;
    std::vector<tavrik_base::Fd> silent;
    for (int a = 0; a < crowd.addresses; ++a) {
      const std::string source = fmt::format("127.0.0.{}", 2 + a);
      for (int i = 0; i < crowd.each; ++i) {
        if (crowd.stalled) {
          auto one = stalled_from(source, *address);
          ASSERT_TRUE(one) << source << ": " << one.error();
          stalled.push_back(std::move(*one));
        } else {
          auto one = tavrik_session::testing::connect_from(source, *address);
          ASSERT_TRUE(one) << source << ": " << one.error();
          silent.push_back(std::move(*one));
        }
      }
    }
    const std::size_t most_fds = fds_at_rest + 2 * kPlaces * kDescriptorsEach;
    const std::size_t most_threads = threads_at_rest + 2 * kPlaces * kThreadsEach;
    EXPECT_LE(descriptors_of(host->pid()), most_fds);
    EXPECT_LE(threads_of(host->pid()), most_threads);

    const auto start = Clock::now();
    Child viewer(TAVRIK_PROGRAM, tavrik({"connect", address->text(), "--data-dir", data("viewer"), "--no-relays",
                                         "--password", kPassword, "--seconds", "1"}));
    ASSERT_TRUE(viewer.wait_for("\nCONNECTED\n", kPromptly)) << viewer.out() << viewer.err();
    EXPECT_LT(Clock::now() - start, kPromptly);
    EXPECT_LE(descriptors_of(host->pid()), most_fds + 6);  // the viewer's session besides
    EXPECT_LE(threads_of(host->pid()), most_threads + 8);
    const Result ran = viewer.wait(kPatience);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_TRUE(host->wait_for(" connections are signing in at once, the most this computer takes", kPatience))
        << host->out();
  }
}

// A viewer the host closes during the secure handshake, because its address holds every place
// one address may, is told the host may be busy rather than only that the link closed.
TEST_F(Strangers, AViewerClosedAtACrowdedDoorIsToldTheHostMayBeBusy) {
  std::optional<Child> host;
  const auto address = start_host(host);
  ASSERT_TRUE(address) << host->out() << host->err();
  std::vector<tavrik_base::Fd> silent;
  for (std::size_t i = 0; i < kPerSource; ++i) {
    auto one = tavrik_session::testing::connect_from("127.0.0.1", *address);
    ASSERT_TRUE(one) << one.error();
    silent.push_back(std::move(*one));
  }
  const Result ran = run_tavrik(tavrik({"connect", address->text(), "--data-dir", data("viewer"), "--no-relays",
                                        "--password", kPassword, "--seconds", "1"}));
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_NE(ran.err.find("The machine may be busy with other connections; try again in a moment."), std::string::npos)
      << ran.err;
}

}  // namespace
}  // namespace tavrik::testing
