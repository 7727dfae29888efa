// What a relay client reads from a relay: 22-byte answers and 54-byte control messages. The
// input is cut into both sizes; every decoded message must encode back to the same bytes, and
// every answer must read as one of the five statuses, going ahead only when it really says so.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "tavrik-net/relay.hpp"

namespace {

using namespace tavrik_net::relay;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);

  for (auto rest = input; rest.size() >= answer_size; rest = rest.subspan(answer_size)) {
    auto bytes = rest.first<answer_size>();
    auto answer = RelayAnswer::decode(bytes);
    check(static_cast<std::uint8_t>(answer.status) <= 4);
    if (answer.status == RelayStatus::GoAhead) {
      auto clean = answer.encode();
      check(std::equal(clean.begin(), clean.begin() + 6, bytes.begin()));
    }
  }

  for (auto rest = input; rest.size() >= message_size; rest = rest.subspan(message_size)) {
    auto bytes = rest.first<message_size>();
    auto message = RelayMessage::decode(bytes);
    if (message) {
      auto again = message->encode();
      check(std::equal(again.begin(), again.end(), bytes.begin()));
      check(!kind_name(message->kind).empty() && kind_name(message->kind) != "unknown");
    } else {
      check(message.error() == RelayStatus::Rejected || message.error() == RelayStatus::WrongVersion);
      check(!status_text(message.error()).empty());
    }
  }
  return 0;
}
