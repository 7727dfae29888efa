#pragma once
// A target whose connect hangs: a listener whose one place in its queue is taken, so that the
// opening of every further connection to it is dropped and retried until the dialler gives up.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "tavrik-base/fd.hpp"

namespace tavrik_session::testing {

struct HangingTarget {
  HangingTarget() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener.get(), 0);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    // Completed by the kernel into the queue's one place, which nobody ever accepts from.
    ::connect(queued.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  tavrik_base::Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  tavrik_base::Fd queued{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
};

}  // namespace tavrik_session::testing
