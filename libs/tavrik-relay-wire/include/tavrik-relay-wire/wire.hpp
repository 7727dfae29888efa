#pragma once
// The relay protocol's bytes, one definition for the relay program and the clients: the 54-byte
// message clients and the relay send, the 22-byte answer only the relay sends, their kinds and
// statuses, and the texts clients report for them. (The routing key a machine is asked for by is
// the network library's: it takes a digest.)
//
// Message: "TVKR" ‖ 0x01 ‖ kind ‖ routing key[32] ‖ ticket[16] (zero except in Accept and Wanted).
// Answer:  "TVKR" ‖ 0x01 ‖ status ‖ 16 bytes that clients ignore.
// The relay sees nothing else of a session: what it splices afterwards is already encrypted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace tavrik_net::relay {

inline constexpr std::uint16_t default_port = 7708;
inline constexpr std::size_t message_size = 54;
inline constexpr std::size_t answer_size = 22;
inline constexpr std::array<std::uint8_t, 4> magic = {'T', 'V', 'K', 'R'};
inline constexpr std::uint8_t protocol_version = 1;

using RoutingKey = std::array<std::uint8_t, 32>;
using Ticket = std::array<std::uint8_t, 16>;
using MessageBytes = std::array<std::uint8_t, message_size>;
using AnswerBytes = std::array<std::uint8_t, answer_size>;

// Named `Kind` on the wire and in texts; a relay Ping is not the session's control Ping.
enum class Kind : std::uint8_t {
  Register = 1,  // host, new connection: sign in; the connection becomes the control channel
  Request = 2,   // viewer, new connection: ask for a machine; on GoAhead it carries the session
  Accept = 3,    // host, second connection: claim a Wanted ticket; on GoAhead it carries the session
  Wanted = 4,    // relay, control channel: a viewer asks for this machine; carries a fresh ticket
  Ping = 5,      // host, control channel: keep-alive
};

// "Register", "Request", "Accept", "Wanted", "Ping"; "unknown" for any other value.
std::string_view kind_name(Kind kind);

enum class RelayStatus : std::uint8_t {
  GoAhead = 0,
  NotHere = 1,
  // The relay holds as many requests for the machine as it takes at once, and this one could
  // not take the place of any. A session in progress is only ever one of them: a second one is
  // turned away by the host itself, once joined, so a client never reads this as "in a session".
  Busy = 2,
  Rejected = 3,
  WrongVersion = 4,
};

// The sentence clients report for a status; empty for GoAhead.
std::string_view status_text(RelayStatus status);

struct RelayMessage {
  Kind kind = Kind::Register;
  RoutingKey key{};
  Ticket ticket{};

  MessageBytes encode() const;
  // Checks the magic, the version and the kind (1-5) in that order. The error is the status a
  // relay answers such a message with: Rejected for a wrong magic or kind, WrongVersion for a
  // version other than 1; its text is what a host reports for it.
  static std::expected<RelayMessage, RelayStatus> decode(std::span<const std::uint8_t, message_size> bytes);

  friend bool operator==(const RelayMessage&, const RelayMessage&) = default;
};

struct RelayAnswer {
  RelayStatus status = RelayStatus::GoAhead;

  // The trailing 16 bytes are zero.
  AnswerBytes encode() const;
  // What a client makes of an answer, never failing: a wrong magic (checked first) or a status
  // above 4 reads as Rejected, a version other than 1 as WrongVersion whatever the status says.
  // The trailing 16 bytes are ignored.
  static RelayAnswer decode(std::span<const std::uint8_t, answer_size> bytes);

  friend bool operator==(const RelayAnswer&, const RelayAnswer&) = default;
};

}  // namespace tavrik_net::relay

template <>
struct fmt::formatter<tavrik_net::relay::Kind> : fmt::formatter<std::string_view> {
  auto format(tavrik_net::relay::Kind kind, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tavrik_net::relay::kind_name(kind), ctx);
  }
};
