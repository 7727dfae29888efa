// Types that hold secrets leave none of them behind: each is built in storage the test owns,
// destroyed, and the storage searched for the secrets it held.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>

#include "mac.hpp"
#include "noise_state.hpp"
#include "tavrik-crypto/identity.hpp"
#include "tavrik-crypto/noise.hpp"
#include "test_util.hpp"

namespace tavrik_crypto::noise {
namespace {

using testing::filled;

// Tells the compiler that the bytes at `p` may be read and written here, so that neither the
// stores of a secret nor the reads of what stayed are optimised away.
void escape(void* p) { asm volatile("" : : "r"(p) : "memory"); }

// Builds a T from `make` in storage of our own, destroys it, and gives what stayed in the storage.
template <class T, class Make>
std::vector<std::uint8_t> left_behind(Make make, const std::function<void(T&)>& use = {}) {
  alignas(T) std::uint8_t storage[sizeof(T)] = {};
  T* object = ::new (storage) T(make());
  if (use) use(*object);
  escape(storage);
  object->~T();
  escape(storage);
  return std::vector<std::uint8_t>(storage, storage + sizeof(T));
}

bool holds(const std::vector<std::uint8_t>& bytes, const Key& secret) {
  return std::search(bytes.begin(), bytes.end(), secret.begin(), secret.end()) != bytes.end();
}

const Key secret_a = filled<32>(0xA1), secret_b = filled<32>(0xB2);

TEST(Wipe, SecretsDoNotOutliveTheirHolders) {
  const std::vector<std::uint8_t> prologue = {1, 2, 3};
  const Key mixed_in = filled<32>(0xC3);
  // The chaining key a handshake holds after mixing `mixed_in` into the initial one.
  Key chaining_key;
  {
    Digest initial;
    std::copy(protocol_name.begin(), protocol_name.end(), initial.begin());
    std::array<std::uint8_t, 64> output;
    detail::hkdf2(initial, mixed_in, output);
    std::copy_n(output.begin(), 32, chaining_key.begin());
  }
  const auto seed_identity = identity::Identity::from_seed(secret_a);

  struct Case {
    const char* holder;
    std::vector<std::uint8_t> remains;
    std::vector<Key> secrets;
    bool wiped;
  };
  const Case cases[] = {
      // The control: a plain array keeps what it held, so the search does find a secret left behind.
      {"a plain key", left_behind<Key>([] { return secret_a; }), {secret_a}, false},
      {"a key pair", left_behind<KeyPair>([] { return KeyPair{secret_a, secret_b}; }), {secret_a}, true},
      {"the split keys", left_behind<TransportKeys>([] { return TransportKeys{secret_a, secret_b, Role::Responder}; }),
       {secret_a, secret_b}, true},
      {"an identity", left_behind<identity::Identity>([] { return identity::Identity::from_seed(secret_a); }),
       {secret_a, seed_identity.static_secret}, true},
      {"a handshake's state",
       left_behind<HandshakeState>(
           [&] {
             return HandshakeState(Role::Initiator, KeyPair{secret_a, {}}, KeyPair{secret_b, {}}, prologue,
                                   std::move(*detail::Aead::create(Key{})));
           },
           [&](HandshakeState& state) { state.ss.mix_key(mixed_in); }),
       {secret_a, secret_b, chaining_key}, true},
  };
  for (const auto& c : cases) {
    for (const auto& secret : c.secrets) {
      EXPECT_EQ(holds(c.remains, secret), !c.wiped) << c.holder;
    }
  }
}

}  // namespace
}  // namespace tavrik_crypto::noise
