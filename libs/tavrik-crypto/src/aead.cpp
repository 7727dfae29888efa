// ChaCha20-Poly1305 as Noise uses it, on one reused libcrypto context per direction.

#include "aead.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <openssl/err.h>
#include <sodium/utils.h>

#include "libcrypto.hpp"
#include "tavrik-base/bytes.hpp"
#include "tavrik-crypto/noise.hpp"

namespace tavrik_crypto::detail {
namespace {

std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 12> out{};
  tavrik_base::store_le64(out.data() + 4, n);
  return out;
}

int length_of(std::size_t n) { return static_cast<int>(n); }  // every caller keeps n ≤ 65535

// libcrypto's Poly1305 takes its fastest path only for a length that is a multiple of 128
// bytes, and runs at about half that speed otherwise: a full record (65519 bytes) is fed as its
// largest such part, then the rest. The stream is the same either way.
void crypt(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t length) {
  const std::size_t head = length & ~std::size_t{127};
  int written = 0;
  if (head > 0 && EVP_CipherUpdate(ctx, out, &written, in, length_of(head)) != 1) libcrypto_fault("encrypt or decrypt");
  if (length > head && EVP_CipherUpdate(ctx, out + head, &written, in + head, length_of(length - head)) != 1)
    libcrypto_fault("encrypt or decrypt");
}

}  // namespace

Aead::Aead(Aead&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Aead& Aead::operator=(Aead&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

std::expected<Aead, std::string> Aead::create(const std::array<std::uint8_t, 32>& key) {
  const EVP_CIPHER* cipher = chacha20_poly1305();
  if (cipher == nullptr) {
    return std::unexpected("libcrypto offers no ChaCha20-Poly1305 (" + libcrypto_error() + ")");
  }
  Aead aead(EVP_CIPHER_CTX_new());
  if (aead.ctx_ == nullptr || EVP_CipherInit_ex2(aead.ctx_, cipher, key.data(), nullptr, 1, nullptr) != 1) {
    return std::unexpected(libcrypto_error());
  }
  return aead;
}

// Without a cipher the context keeps the one it has and only takes the new key: no allocation.
void Aead::rekey(const std::array<std::uint8_t, 32>& key) {
  if (EVP_CipherInit_ex2(ctx_, nullptr, key.data(), nullptr, 1, nullptr) != 1) libcrypto_fault("set a key");
}

void Aead::seal(std::uint64_t nonce, std::span<const std::uint8_t> ad, const std::uint8_t* plaintext,
                std::size_t length, std::uint8_t* out) {
  const auto iv = nonce_bytes(nonce);
  int written = 0;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv.data(), 1, nullptr) != 1) libcrypto_fault("set a nonce");
  if (!ad.empty() && EVP_CipherUpdate(ctx_, nullptr, &written, ad.data(), length_of(ad.size())) != 1)
    libcrypto_fault("take associated data");
  crypt(ctx_, out, plaintext, length);
  if (EVP_CipherFinal_ex(ctx_, out + length, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, aead_tag, out + length) != 1)
    libcrypto_fault("finish a tag");
}

bool Aead::open(std::uint64_t nonce, std::span<const std::uint8_t> ad, const std::uint8_t* ciphertext,
                std::size_t length, std::uint8_t* out) {
  const std::size_t plain = length - aead_tag;
  const auto iv = nonce_bytes(nonce);
  int written = 0;
  // The tag is taken before decryption, which may overwrite the ciphertext in front of it.
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv.data(), 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, aead_tag, const_cast<std::uint8_t*>(ciphertext + plain)) != 1)
    libcrypto_fault("set a nonce and a tag");
  if (!ad.empty() && EVP_CipherUpdate(ctx_, nullptr, &written, ad.data(), length_of(ad.size())) != 1)
    libcrypto_fault("take associated data");
  crypt(ctx_, out, ciphertext, plain);
  if (EVP_CipherFinal_ex(ctx_, out + plain, &written) == 1) return true;
  // libcrypto decrypts before it knows the tag is false: leave nothing of a forgery behind.
  sodium_memzero(out, plain);
  ERR_clear_error();
  return false;
}

void misuse(const char* what) {
  std::fprintf(stderr, "tavrik_crypto misuse: %s\n", what);
  std::abort();
}

}  // namespace tavrik_crypto::detail
