#include "tavrik-relay/wire.hpp"

#include <algorithm>

namespace tavrik_relay {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'T', 'V', 'K', 'R'};

}  // namespace

MessageBytes encode_message(Kind kind, const RoutingKey& key, const Ticket& ticket) {
  MessageBytes out{};
  std::ranges::copy(kMagic, out.begin());
  out[4] = kVersion;
  out[5] = static_cast<std::uint8_t>(kind);
  std::ranges::copy(key, out.begin() + 6);
  std::ranges::copy(ticket, out.begin() + 38);
  return out;
}

AnswerBytes encode_answer(RelayStatus status) {
  AnswerBytes out{};
  std::ranges::copy(kMagic, out.begin());
  out[4] = kVersion;
  out[5] = static_cast<std::uint8_t>(status);
  return out;
}

FirstMessage check_first_message(std::span<const std::uint8_t, kMessageSize> bytes) {
  if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) return Refuse{RelayStatus::Rejected, kRejectedText};
  if (bytes[4] != kVersion) return Refuse{RelayStatus::WrongVersion, kWrongVersionText};
  const std::uint8_t kind = bytes[5];
  if (kind == 0 || kind > static_cast<std::uint8_t>(Kind::Ping)) return Refuse{RelayStatus::Rejected, kRejectedText};
  // Only the relay sends Wanted and only a control channel carries Ping: refused, but not worth a line.
  if (kind == static_cast<std::uint8_t>(Kind::Wanted) || kind == static_cast<std::uint8_t>(Kind::Ping)) {
    return Refuse{RelayStatus::Rejected, {}};
  }
  Proceed p{static_cast<Kind>(kind), {}, {}};
  std::copy_n(bytes.begin() + 6, p.key.size(), p.key.begin());
  std::copy_n(bytes.begin() + 38, p.ticket.size(), p.ticket.begin());
  return p;
}

}  // namespace tavrik_relay
