#include "aead.hpp"

#include <sodium/crypto_aead_chacha20poly1305.h>

#include <cstdio>
#include <cstdlib>

#include "tavrik-base/bytes.hpp"

namespace tavrik_crypto::detail {
namespace {

std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 12> out{};
  tavrik_base::store_le64(out.data() + 4, n);
  return out;
}

}  // namespace

void aead_encrypt(const AeadKey& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                  const std::uint8_t* plaintext, std::size_t length, std::uint8_t* out) {
  const auto npub = nonce_bytes(nonce);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, plaintext, length, ad.data(), ad.size(), nullptr,
                                            npub.data(), key.data());
}

bool aead_decrypt(const AeadKey& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                  const std::uint8_t* ciphertext, std::size_t length, std::uint8_t* out) {
  const auto npub = nonce_bytes(nonce);
  unsigned long long written = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &written, nullptr, ciphertext, length, ad.data(), ad.size(),
                                                   npub.data(), key.data()) == 0;
}

void misuse(const char* what) {
  std::fprintf(stderr, "tavrik_crypto misuse: %s\n", what);
  std::abort();
}

}  // namespace tavrik_crypto::detail
