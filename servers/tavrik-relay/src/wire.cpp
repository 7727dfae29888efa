#include "tavrik-relay/wire.hpp"

namespace tavrik_relay {

FirstMessage check_first_message(std::span<const std::uint8_t, kMessageSize> bytes) {
  auto message = RelayMessage::decode(bytes);
  if (!message) return Refuse{message.error(), tavrik_net::relay::status_text(message.error())};
  // Only the relay sends Wanted and only a control channel carries Ping: refused, but not worth a line.
  if (message->kind == Kind::Wanted || message->kind == Kind::Ping) return Refuse{RelayStatus::Rejected, {}};
  return Proceed{message->kind, message->key, message->ticket};
}

}  // namespace tavrik_relay
