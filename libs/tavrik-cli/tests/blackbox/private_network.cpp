/*
 * Moves the test process into a network namespace of its own, going through a user namespace when
 * the direct call is refused, and then brings the loopback interface up. enter_private_network
 * does this once and keeps the answer, so the loopback is set up only after the namespace has been
 * entered.
 */
#include "private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tavrik::testing {
namespace {

// Succeeds only if one write takes the whole text, as the kernel's id map files require.
bool write_whole(const char* path, std::string_view text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Without the right to make a network namespace, a user namespace gives it (as `unshare -rn`
// does): this account becomes root inside, and only inside.
std::optional<std::string> unshare_network() {
  // Success here means the process already has the right, so no user namespace is needed.
  if (::unshare(CLONE_NEWNET) == 0) return std::nullopt;
  const int direct = errno;
  const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return std::string("no network namespace: ") + std::strerror(direct) + ", and as a user: " + std::strerror(errno);
  }
  if (!write_whole("/proc/self/uid_map", "0 " + uid + " 1\n") || !write_whole("/proc/self/setgroups", "deny") ||
      !write_whole("/proc/self/gid_map", "0 " + gid + " 1\n")) {
    // errno is that of whichever of the three writes failed.
    return std::string("the user namespace could not be mapped: ") + std::strerror(errno);
  }
  return std::nullopt;
}

// A new network namespace starts with its loopback down. Its flags are read, IFF_UP is added while
// keeping the others, and they are written back. Any datagram socket serves as the handle for
// these interface requests.
std::optional<std::string> loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("no socket: ") + std::strerror(errno);
  ifreq request{};
  // Copying at most IFNAMSIZ - 1 bytes leaves the zeroed last byte as the terminator.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  int failed = ::ioctl(fd, SIOCGIFFLAGS, &request);
  if (failed == 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    failed = ::ioctl(fd, SIOCSIFFLAGS, &request);
  }
  // errno is saved before close, which could overwrite it.
  const int error = errno;
  ::close(fd);
  if (failed != 0) return std::string("loopback could not be brought up: ") + std::strerror(error);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> enter_private_network() {
  // The lambda runs only on the first call, and the loopback is tried only if the namespace was
  // entered.
  static const std::optional<std::string> problem = []() -> std::optional<std::string> {
    if (auto refused = unshare_network()) return refused;
    return loopback_up();
  }();
  return problem;
}

}  // namespace tavrik::testing
