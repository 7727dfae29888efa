// Discovery against a real STUN server: Debian's coturn, started on 127.0.0.1 with a
// configuration of this test's own (STUN over UDP only, no command line interface, no TLS),
// stopped after.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "reflexive/free_port.hpp"
#include "support/udp_peer.hpp"
#include "tavrik-net/reflexive.hpp"

extern char** environ;

namespace tavrik_net::reflexive {
namespace {

using namespace std::chrono_literals;

constexpr const char* turnserver = TURNSERVER_PROGRAM;

class Coturn {
 public:
  Coturn() {
    char pattern[] = "/tmp/tavrik-coturn-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    // Only its UDP listener: the port is known to be free for UDP alone, and a TCP listener that
    // found it taken (by any connection on the machine) would keep the server from answering.
    port_ = testing::free_udp_port();
    auto config = dir_ / "turnserver.conf";
    std::ofstream(config) << "listening-ip=127.0.0.1\n"
                          << "listening-port=" << port_ << "\n"
                          << "stun-only\nno-tcp\nno-cli\nno-tls\nno-dtls\nno-software-attribute\n"
                          << "simple-log\nno-stdout-log\nlog-file=" << (dir_ / "turn.log").string() << "\n"
                          << "pidfile=" << (dir_ / "turn.pid").string() << "\n"
                          << "userdb=" << (dir_ / "turndb").string() << "\n";
    std::string config_text = config.string();
    char* argv[] = {const_cast<char*>(turnserver), const_cast<char*>("-c"), config_text.data(), nullptr};
    // Its log goes to the file above; what it still prints would only clutter the test's output.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&quiet, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawn(&pid_, turnserver, &quiet, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&quiet);
  }
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;
  ~Coturn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::uint16_t port() const { return port_; }

  // Whether it answers a Binding request within a few seconds of starting.
  bool answering() {
    if (pid_ <= 0) return false;
    tavrik_net::testing::UdpPeer probe;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port_);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto request = binding_request(make_transaction_id());
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      probe.send_to(request, server);
      if (probe.receive(100ms)) return true;
    }
    return false;
  }

  std::string log() const {
    std::ifstream in(dir_ / "turn.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(Coturn, ReportsOurAddressAndListeningPort) {
  Coturn server;
  ASSERT_TRUE(server.answering()) << server.log();

  const auto port = testing::free_udp_port();
  Asking asking;
  asking.servers = {fmt::format("127.0.0.1:{}", server.port())};
  auto found = discover_with(port, asking);
  ASSERT_TRUE(found) << server.log();
  EXPECT_EQ(found->text(), fmt::format("127.0.0.1:{}", port));
}

}  // namespace
}  // namespace tavrik_net::reflexive
