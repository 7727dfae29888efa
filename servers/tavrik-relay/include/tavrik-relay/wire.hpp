#pragma once
// What the relay makes of a connection's first message. The bytes themselves (messages, answers,
// kinds, statuses and their texts) are the clients' own, from tavrik-relay-wire.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "tavrik-relay-wire/wire.hpp"

namespace tavrik_relay {

using tavrik_net::relay::AnswerBytes;
using tavrik_net::relay::Kind;
using tavrik_net::relay::MessageBytes;
using tavrik_net::relay::RelayAnswer;
using tavrik_net::relay::RelayMessage;
using tavrik_net::relay::RelayStatus;
using tavrik_net::relay::RoutingKey;
using tavrik_net::relay::Ticket;

inline constexpr std::size_t kMessageSize = tavrik_net::relay::message_size;
inline constexpr std::size_t kAnswerSize = tavrik_net::relay::answer_size;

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
