// The routing key a machine is asked for by at a relay.

#include "tavrik-base/bytes.hpp"
#include "tavrik-crypto/hash.hpp"
#include "tavrik-net/relay.hpp"

namespace tavrik_net::relay {
namespace {

constexpr std::string_view routing_label = "Tavrik relay routing v1";
static_assert(routing_label.size() == 23);

}  // namespace

RoutingKey routing_key(std::uint64_t short_id_number) {
  std::array<std::uint8_t, 8> number{};
  tavrik_base::store_be64(number.data(), short_id_number);
  return tavrik_crypto::sha256(routing_label, number);
}

RoutingKey routing_key(const tavrik_crypto::identity::DeviceId& id) { return routing_key(id.short_id_number()); }

}  // namespace tavrik_net::relay
