#pragma once
// A UDP port nobody holds at the moment of asking, for a test that needs to know in advance the
// port its datagrams will leave from.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "tavrik-base/fd.hpp"

namespace tavrik_net::reflexive::testing {

inline std::uint16_t free_udp_port() {
  tavrik_base::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

}  // namespace tavrik_net::reflexive::testing
