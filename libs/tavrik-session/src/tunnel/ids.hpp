#pragma once
// Choosing the id of a new forwarded connection, and which accept failures end a forward.

#include <cerrno>
#include <cstdint>
#include <optional>

#include "tavrik-proto/wire.hpp"

namespace tavrik_session::tunnel {

// Candidates tried for one new connection before giving up.
inline constexpr int kIdCandidates = 256;

// Tries up to kIdCandidates ids from `next` on and gives the first that `in_use` says is free;
// `next` then holds the id after the last one tried. Ids wrap after the largest the wire can
// carry: above it every id would travel as that same channel, mixing connections.
template <class InUse>
std::optional<std::uint16_t> choose_id(std::uint16_t& next, InUse&& in_use) {
  constexpr std::uint16_t last = tavrik_proto::wire::Channel::kMaxTunnelId;
  for (int i = 0; i < kIdCandidates; ++i) {
    std::uint16_t candidate = next > last ? 0 : next;
    next = candidate == last ? 0 : static_cast<std::uint16_t>(candidate + 1);
    if (!in_use(candidate)) return candidate;
  }
  return std::nullopt;
}

// An accept that fails for one of these reasons cannot succeed later: the listening socket itself
// is unusable. Anything else (a connection reset before it was taken, a signal, running out of
// descriptors or memory for a moment) concerns one connection or one instant, and the forward
// goes on.
constexpr bool accept_error_is_final(int error) {
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EOPNOTSUPP || error == EFAULT;
}

// Failures that clear only when something else lets go of a resource: worth a short pause
// before the next try rather than a busy loop.
constexpr bool accept_error_needs_pause(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace tavrik_session::tunnel
