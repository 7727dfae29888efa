#pragma once
// The relay protocol as the clients use it: its bytes (tavrik-relay-wire, shared with the relay
// program) and the routing key a machine is asked for by.

#include <cstdint>

#include "tavrik-crypto/identity.hpp"
#include "tavrik-relay-wire/wire.hpp"

namespace tavrik_net::relay {

// SHA-256 of "Tavrik relay routing v1" and the short-id number as 8 big-endian bytes. The host
// computes it from its own identifier, a viewer from the twelve digits it was given.
RoutingKey routing_key(std::uint64_t short_id_number);
RoutingKey routing_key(const tavrik_crypto::identity::DeviceId& id);

}  // namespace tavrik_net::relay
