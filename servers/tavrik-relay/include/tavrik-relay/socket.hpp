#pragma once
// The socket operations only the relay needs: exact reads with time limits, answers that never
// wait, and the per-connection options. Descriptors, addresses, whole writes and duplicates are
// tavrik-base's (fd.hpp, socket.hpp).

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "tavrik-base/fd.hpp"
#include "tavrik-base/os_error.hpp"
#include "tavrik-base/socket.hpp"

namespace tavrik_relay {

using tavrik_base::Fd;
using tavrik_base::Sent;
using tavrik_base::SocketAddress;
using tavrik_base::duplicate;
using tavrik_base::send_all;
using tavrik_base::send_all_until;


using Clock = std::chrono::steady_clock;

enum class ReadEnd { complete, closed, timed_out, failed };

// Reads exactly `out.size()` bytes and never more. Each wait for data lasts at most `per_wait`;
// with a deadline the whole read also ends there. End of stream part-way counts as `closed`.
ReadEnd read_exact(int fd, std::span<std::uint8_t> out, std::chrono::milliseconds per_wait,
                   std::optional<Clock::time_point> deadline = std::nullopt);

// Writes a short message only if it fits at once; a peer is never waited for. The relay's answers
// go to connections whose send buffers are empty, so this fails only when the peer is gone.
std::expected<void, tavrik_base::OsError> send_now(int fd, std::span<const std::uint8_t> bytes);

// Failures of these are ignored by design: a connection works without them.
void set_no_delay(int fd);
// Probes an idle connection so that one whose far end vanished without a word is noticed within
// a few minutes (about 60 s idle, then every 10 s, 6 probes).
void set_keepalive(int fd);

}  // namespace tavrik_relay
