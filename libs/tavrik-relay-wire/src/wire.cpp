// The relay protocol's messages and answers, their kinds, statuses and texts.

#include "tavrik-relay-wire/wire.hpp"

#include <algorithm>

namespace tavrik_net::relay {
namespace {

// Callers pass fixed-size spans of 54 or 22 bytes, so the four bytes compared are always present.
bool has_magic(std::span<const std::uint8_t> bytes) { return std::equal(magic.begin(), magic.end(), bytes.begin()); }

}  // namespace

// The switch names every enumerator. The fallback is reached only by a value cast from a byte
// outside 1 to 5.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Register: return "Register";
    case Kind::Request: return "Request";
    case Kind::Accept: return "Accept";
    case Kind::Wanted: return "Wanted";
    case Kind::Ping: return "Ping";
  }
  return "unknown";
}

std::string_view status_text(RelayStatus status) {
  switch (status) {
    case RelayStatus::GoAhead: return "";
    case RelayStatus::NotHere:
      return "that machine is not signed in to this relay. It has to be running, with the same relay configured, "
             "before it can be reached this way.";
    case RelayStatus::Busy:
      return "too many connections are asking this relay for that machine at once; try again in a moment";
    case RelayStatus::Rejected: return "the relay rejected the request";
    case RelayStatus::WrongVersion:
      return "the relay is running a different version of Tavrik. Update whichever is older.";
  }
  // Reached only by a value outside the enumerators, such as one cast from an unchecked byte. It
  // reuses the Rejected sentence.
  return "the relay rejected the request";
}

// Offsets: magic at 0 to 3, version at 4, kind at 5, key at 6 to 37 (32 bytes), ticket at 38 to 53
// (16 bytes), giving 54 in all.
MessageBytes RelayMessage::encode() const {
  MessageBytes out{};
  std::copy(magic.begin(), magic.end(), out.begin());
  out[4] = protocol_version;
  out[5] = static_cast<std::uint8_t>(kind);
  std::copy(key.begin(), key.end(), out.begin() + 6);
  std::copy(ticket.begin(), ticket.end(), out.begin() + 38);
  return out;
}

// The order of checks decides the status. A message with both a wrong magic and a wrong version is
// answered Rejected, not WrongVersion.
std::expected<RelayMessage, RelayStatus> RelayMessage::decode(std::span<const std::uint8_t, message_size> bytes) {
  if (!has_magic(bytes)) return std::unexpected(RelayStatus::Rejected);
  if (bytes[4] != protocol_version) return std::unexpected(RelayStatus::WrongVersion);
  // The range check comes before the cast, so a decoded kind is always a named enumerator.
  if (bytes[5] < 1 || bytes[5] > 5) return std::unexpected(RelayStatus::Rejected);
  RelayMessage message;
  message.kind = static_cast<Kind>(bytes[5]);
  std::copy_n(bytes.begin() + 6, message.key.size(), message.key.begin());
  std::copy_n(bytes.begin() + 38, message.ticket.size(), message.ticket.begin());
  return message;
}

AnswerBytes RelayAnswer::encode() const {
  // Value-initialising the array keeps the trailing 16 bytes zero.
  AnswerBytes out{};
  std::copy(magic.begin(), magic.end(), out.begin());
  out[4] = protocol_version;
  out[5] = static_cast<std::uint8_t>(status);
  return out;
}

RelayAnswer RelayAnswer::decode(std::span<const std::uint8_t, answer_size> bytes) {
  if (!has_magic(bytes)) return {RelayStatus::Rejected};
  if (bytes[4] != protocol_version) return {RelayStatus::WrongVersion};
  // The check compares against the largest status, 4, so any byte that is not a named status reads
  // as Rejected.
  if (bytes[5] > static_cast<std::uint8_t>(RelayStatus::WrongVersion)) return {RelayStatus::Rejected};
  return {static_cast<RelayStatus>(bytes[5])};
}

}  // namespace tavrik_net::relay
