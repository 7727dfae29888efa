#pragma once
// A machine identity for tests, made from a seed of one repeated byte, so that two ends of a test
// are told apart by a small number.

#include <cstdint>
#include <memory>

#include "tavrik-crypto/identity.hpp"

namespace tavrik_net::testing {

inline std::shared_ptr<const tavrik_crypto::identity::Identity> identity(std::uint8_t seed_byte) {
  tavrik_crypto::identity::Key seed;
  seed.fill(seed_byte);
  return std::make_shared<const tavrik_crypto::identity::Identity>(
      tavrik_crypto::identity::Identity::from_seed(seed));
}

}  // namespace tavrik_net::testing
