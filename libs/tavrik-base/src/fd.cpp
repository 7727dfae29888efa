#include "tavrik-base/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavrik_base {

void Fd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  // Never retried on EINTR: on Linux the descriptor is released even then, and a retry could
  // close a descriptor another thread has just been given.
  if (old >= 0 && old != fd) ::close(old);
}

void hold_standard_descriptors() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // open gives the lowest free descriptor, which is this one while the lower ones are open.
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace tavrik_base
