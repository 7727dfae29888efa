// This machine's own addresses, worked out inside network namespaces the test makes, so that the
// interfaces and routes are known and nothing can leave the machine.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavrik-session/share/reachability.hpp"

namespace tavrik_session {
namespace {

constexpr int no_namespace = 77;

// Runs `local_addresses_named(name)` in a child process inside a new network namespace set up by
// the `ip` commands in `setup`; gives the addresses as text, one per line.
std::string addresses_in_namespace(const std::string& setup, const std::string& name, int* status) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(no_namespace);
    std::string commands = "ip() { " IP_PROGRAM " \"$@\"; }; set -e; ip link set lo up; " + setup;
    if (std::system(commands.c_str()) != 0) ::_exit(2);
    std::string text;
    for (const auto& address : local_addresses_named(name)) text += tavrik_net::ip::text(address) + "\n";
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(child, status, 0);
  return text;
}

TEST(LocalAddresses, OutwardAddressesFirstThenTheNamesWithoutLoopbackOrRepeats) {
  const std::string lan =
      "ip addr add 10.99.0.2/24 dev lo; ip route add default via 10.99.0.1 dev lo; "
      "ip -6 addr add 2001:db8:1::2/64 dev lo nodad; ip -6 route add default dev lo";
  struct Row {
    const char* name;
    std::string setup;
    std::string machine_name;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"only loopback", "true", "localhost", ""},
      {"the name resolves to the outward address already found", lan, "10.99.0.2", "10.99.0.2\n2001:db8:1::2\n"},
      {"the name resolves to loopback", lan, "localhost", "10.99.0.2\n2001:db8:1::2\n"},
      {"the name resolves to another address", lan, "10.99.0.7", "10.99.0.2\n2001:db8:1::2\n10.99.0.7\n"},
  };
  for (const auto& row : rows) {
    int status = 0;
    auto found = addresses_in_namespace(row.setup, row.machine_name, &status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == no_namespace) {
      GTEST_SKIP() << "this account may not make a network namespace";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << row.name << ": status " << status;
    EXPECT_EQ(found, row.expected) << row.name;
  }
}

}  // namespace
}  // namespace tavrik_session
