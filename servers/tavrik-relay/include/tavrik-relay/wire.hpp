#pragma once
// The relay protocol's first messages and answers as the server reads and writes them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace tavrik_relay {

using RoutingKey = std::array<std::uint8_t, 32>;
using Ticket = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kMessageSize = 54;
inline constexpr std::size_t kAnswerSize = 22;
inline constexpr std::uint8_t kVersion = 1;

enum class Kind : std::uint8_t { Register = 1, Request = 2, Accept = 3, Wanted = 4, Ping = 5 };

enum class RelayStatus : std::uint8_t { GoAhead = 0, NotHere = 1, Busy = 2, Rejected = 3, WrongVersion = 4 };

using MessageBytes = std::array<std::uint8_t, kMessageSize>;
using AnswerBytes = std::array<std::uint8_t, kAnswerSize>;

inline constexpr std::string_view kRejectedText = "the relay rejected the request";
inline constexpr std::string_view kWrongVersionText =
    "the relay is running a different version of Tavrik. Update whichever is older.";

// "TVKR" ‖ 1 ‖ kind ‖ key ‖ ticket.
MessageBytes encode_message(Kind kind, const RoutingKey& key, const Ticket& ticket);
// "TVKR" ‖ 1 ‖ status ‖ 16 zero bytes (version 1 also when refusing another version).
AnswerBytes encode_answer(RelayStatus status);

// What the first message of a connection decides.
struct Refuse {
  RelayStatus status;
  std::string_view reason;  // empty: refused without a line
};
struct Proceed {
  Kind kind;  // Register, Request or Accept
  RoutingKey key;
  Ticket ticket;
};
using FirstMessage = std::variant<Refuse, Proceed>;

// Magic, then version, then kind, in that order; the first that fails decides.
FirstMessage check_first_message(std::span<const std::uint8_t, kMessageSize> bytes);

}  // namespace tavrik_relay
