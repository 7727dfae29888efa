#pragma once
// A local `ssh -L` tunnel for comparison: an sshd of its own on 127.0.0.1 (its configuration,
// host key and authorized key made in a temporary folder) and an ssh client that forwards a
// loopback port through it to a target port, with the cipher asked for.

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"
#include "tavrik-net/tcp.hpp"

extern char** environ;

namespace bench_ssh {

namespace fs = std::filesystem;
namespace tcp = tavrik_net::tcp;

// A child process, stopped with SIGTERM and reaped when this goes.
class Child {
 public:
  Child() = default;
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    std::swap(pid_, other.pid_);
    return *this;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }
  // Waits for a child meant to finish; true when it exited with status 0.
  bool succeeded() {
    int status = 0;
    bool ok = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return ok;
  }

 private:
  pid_t pid_ = -1;
};

// A port free on 127.0.0.1 a moment ago, for a child to listen on.
inline std::uint16_t free_loopback_port() { return tavrik_net::testing::Listener().address().port(); }

class Tunnel {
 public:
  // Forwards 127.0.0.1:local_port() through sshd to 127.0.0.1:`target_port`. `error()` says why
  // when it could not be set up.
  Tunnel(std::uint16_t target_port, const std::string& cipher) {
    for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"}) {
      if (::access(tool, X_OK) != 0) {
        error_ = std::string(tool) + " is missing: install openssh-server and openssh-client (scripts/install-deps)";
        return;
      }
    }
    // sshd refuses to start without its privilege separation folder, which only its service
    // creates.
    if (::access("/run/sshd", F_OK) != 0 && ::mkdir("/run/sshd", 0755) != 0) {
      error_ = "sshd needs /run/sshd, which cannot be created here";
      return;
    }
    char dir_template[] = "/tmp/tavrik-bench-sshd-XXXXXX";
    if (!::mkdtemp(dir_template)) {
      error_ = "no temporary folder";
      return;
    }
    dir_ = dir_template;
    for (const char* key : {"host_key", "client_key"}) {
      Child keygen({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / key).string()});
      if (!keygen.succeeded()) {
        error_ = "ssh-keygen failed";
        return;
      }
    }
    fs::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys");
    const std::uint16_t ssh_port = free_loopback_port();
    std::ofstream(dir_ / "sshd_config") << "ListenAddress 127.0.0.1\n"
                                        << "Port " << ssh_port << "\n"
                                        << "HostKey " << (dir_ / "host_key").string() << "\n"
                                        << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
                                        << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
                                        << "PubkeyAuthentication yes\nPasswordAuthentication no\n"
                                        << "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                                        << "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\n"
                                        << "Compression no\nCiphers " << cipher << "\n";
    sshd_ = Child({"/usr/sbin/sshd", "-D", "-e", "-q", "-f", (dir_ / "sshd_config").string()});
    if (!sshd_.started() || !dial_until_answered(ssh_port)) {
      error_ = "sshd did not start listening";
      return;
    }
    local_port_ = free_loopback_port();
    const passwd* me = ::getpwuid(::getuid());
    ssh_ = Child({"/usr/bin/ssh", "-F", "/dev/null", "-N", "-q", "-o", "BatchMode=yes", "-o",
                  "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes",
                  "-o", "Compression=no", "-c", cipher, "-i", (dir_ / "client_key").string(), "-p",
                  std::to_string(ssh_port), "-L",
                  "127.0.0.1:" + std::to_string(local_port_) + ":127.0.0.1:" + std::to_string(target_port),
                  std::string(me ? me->pw_name : "root") + "@127.0.0.1"});
    if (!ssh_.started()) error_ = "ssh did not start";
  }

  ~Tunnel() {
    ssh_ = Child();
    sshd_ = Child();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  const std::optional<std::string>& error() const { return error_; }
  std::uint16_t local_port() const { return local_port_; }

  // The forwarded port opens only once ssh has logged in.
  std::optional<tcp::Socket> dial() const { return dial_until_answered(local_port_); }

 private:
  // Neither sshd nor ssh says when it is ready: dial until the port answers (20 s at most).
  static std::optional<tcp::Socket> dial_until_answered(std::uint16_t port) {
    auto address = tcp::SocketAddress::parse("127.0.0.1:" + std::to_string(port));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (auto s = tcp::connect_socket(*address, std::chrono::seconds(1))) return std::move(*s);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  fs::path dir_;
  std::optional<std::string> error_;
  std::uint16_t local_port_ = 0;
  Child sshd_, ssh_;
};

}  // namespace bench_ssh
