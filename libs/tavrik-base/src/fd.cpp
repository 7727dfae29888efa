#include "tavrik-base/fd.hpp"

#include <unistd.h>

namespace tavrik_base {

void Fd::reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  // Never retried on EINTR: on Linux the descriptor is released even then, and a retry could
  // close a descriptor another thread has just been given.
  if (old >= 0 && old != fd) ::close(old);
}

}  // namespace tavrik_base
