#pragma once
// Socket steps both relay clients share: time-outs, whole writes, the answer read and the join.

#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "tavrik-net/relay.hpp"
#include "tavrik-net/tcp.hpp"
#include "tavrik-net/transport.hpp"

namespace tavrik_net::relay::detail {

inline constexpr const char* timeout_phrase = "setting a timeout on the relay connection";

// The socket's receive time-out; zero removes it, so reads block again.
std::expected<void, NetError> set_read_timeout(const tcp::Socket& socket, transport::Duration timeout);

// Writes all of `bytes` within `timeout`, so that a relay which holds the connection open but no
// longer reads cannot hold the caller. A failure, the time-out included, is `NetError::Io` with
// `phrase`.
std::expected<void, NetError> send_all(const tcp::Socket& socket, std::span<const std::uint8_t> bytes,
                                       const char* phrase, transport::Duration timeout);

// Reads exactly one 22-byte answer and never a byte more, so whatever the relay sends behind it
// stays in the socket for the session. The whole read ends at `wait`, so a relay dribbling bytes
// cannot hold the caller for long; running out of it is `NetError::Unreachable` (`address`, "the
// relay took the request but gave no answer within {wait} s"). A server that closes or resets
// the connection before the whole answer came, or whose first bytes are not a relay's, is not a
// relay: `NetError::Unreachable` (`address`, `not_a_relay_closed_text` or `not_a_relay_text`),
// the latter as soon as such a byte arrives. Any other failure is `NetError::Io` "reading the
// relay's answer".
std::expected<RelayAnswer, NetError> read_answer(const tcp::Socket& socket, std::string_view address,
                                                 transport::Duration wait);

// Sends the opening `message` (within `timeout`, failures `NetError::Io` with `phrase`) and reads
// the answer as `read_answer` does; a server that reset the connection before the message was
// taken is not a relay either, and is said to be so in the same words.
std::expected<RelayAnswer, NetError> ask(const tcp::Socket& socket, std::span<const std::uint8_t> message,
                                         const char* phrase, std::string_view address, transport::Duration timeout,
                                         transport::Duration answer_wait);

// Removes the read time-out and hands the connection on as the session's transport, route 9.
std::expected<std::unique_ptr<transport::Transport>, NetError> join(tcp::Socket socket);

}  // namespace tavrik_net::relay::detail
