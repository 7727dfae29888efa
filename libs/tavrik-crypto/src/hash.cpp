#include "tavrik-crypto/hash.hpp"

#include "sodium.hpp"

namespace tavrik_crypto {

Digest sha256(std::span<const std::uint8_t> label, std::span<const std::uint8_t> data) {
  Running running;
  running.update(label);
  running.update(data);
  return running.finish();
}

Digest sha256(std::string_view label, std::span<const std::uint8_t> data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), data);
}

Running::Running() {
  detail::ensure_sodium();
  crypto_hash_sha256_init(&state_);
}

void Running::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) crypto_hash_sha256_update(&state_, bytes.data(), bytes.size());
}

Digest Running::finish() const {
  // The end block is written into a copy, so the caller's state can go on.
  crypto_hash_sha256_state copy = state_;
  Digest out;
  crypto_hash_sha256_final(&copy, out.data());
  return out;
}

}  // namespace tavrik_crypto
