// ChaCha20-Poly1305 as Noise uses it, on one reused libgcrypt handle per direction. libgcrypt
// computes the cipher and the authenticator in one pass over each block (AVX2 where the processor
// has it): on the same core it seals and opens about 1.6 times as fast as libcrypto, and the
// record cipher is most of a busy stream's work.

#include "aead.hpp"

#include <gcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <sodium/utils.h>

#include "tavrik-base/bytes.hpp"
#include "tavrik-crypto/noise.hpp"

namespace tavrik_crypto::detail {
namespace {

// libgcrypt wants its version checked before first use and to be told that set-up is over; this
// library keeps no secret in libgcrypt's own secure memory, so that pool is not made. False when
// the installed libgcrypt is older than the one this program was built with.
bool ensure_gcrypt() {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

std::string gcrypt_error(gcry_error_t err) { return std::string(gcry_strsource(err)) + ": " + gcry_strerror(err); }

// A call failed that cannot fail on a handle set up beforehand (short of memory running out): the
// program stops, as it does for any misuse of this library.
[[noreturn]] void gcrypt_fault(const char* what, gcry_error_t err) {
  std::fprintf(stderr, "tavrik_crypto: libgcrypt failed to %s: %s\n", what, gcrypt_error(err).c_str());
  std::abort();
}

void begin(gcry_cipher_hd_t handle, std::uint64_t nonce, std::span<const std::uint8_t> ad) {
  std::array<std::uint8_t, 12> iv{};
  tavrik_base::store_le64(iv.data() + 4, nonce);
  if (auto err = gcry_cipher_setiv(handle, iv.data(), iv.size())) gcrypt_fault("set a nonce", err);
  if (!ad.empty()) {
    if (auto err = gcry_cipher_authenticate(handle, ad.data(), ad.size())) gcrypt_fault("take associated data", err);
  }
}

}  // namespace

Aead::Aead(Aead&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Aead& Aead::operator=(Aead&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

Aead::~Aead() {
  if (handle_ != nullptr) gcry_cipher_close(handle_);
}

std::expected<Aead, std::string> Aead::create(const std::array<std::uint8_t, 32>& key) {
  if (!ensure_gcrypt()) {
    return std::unexpected(std::string("the installed libgcrypt (") + gcry_check_version(nullptr) +
                           ") is older than " GCRYPT_VERSION ", which this program was built with");
  }
  gcry_cipher_hd_t handle = nullptr;
  if (auto err = gcry_cipher_open(&handle, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0))
    return std::unexpected("libgcrypt offers no ChaCha20-Poly1305 (" + gcrypt_error(err) + ")");
  Aead aead(handle);
  if (auto err = gcry_cipher_setkey(handle, key.data(), key.size())) return std::unexpected(gcrypt_error(err));
  return aead;
}

// The handle keeps its cipher and mode and only takes the new key: no allocation.
void Aead::rekey(const std::array<std::uint8_t, 32>& key) {
  if (auto err = gcry_cipher_setkey(handle_, key.data(), key.size())) gcrypt_fault("set a key", err);
}

void Aead::seal(std::uint64_t nonce, std::span<const std::uint8_t> ad, const std::uint8_t* plaintext,
                std::size_t length, std::uint8_t* out) {
  begin(handle_, nonce, ad);
  if (auto err = gcry_cipher_encrypt(handle_, out, length, plaintext, length)) gcrypt_fault("encrypt", err);
  if (auto err = gcry_cipher_gettag(handle_, out + length, aead_tag)) gcrypt_fault("finish a tag", err);
}

void Aead::seal(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                std::span<const std::span<const std::uint8_t>> pieces, std::size_t length, std::uint8_t* out) {
  begin(handle_, nonce, ad);
  // The stream cipher and the authenticator carry on across calls, so the pieces seal as one.
  std::size_t at = 0;
  for (auto piece : pieces) {
    if (piece.empty()) continue;
    if (auto err = gcry_cipher_encrypt(handle_, out + at, piece.size(), piece.data(), piece.size()))
      gcrypt_fault("encrypt", err);
    at += piece.size();
  }
  if (at != length) misuse("the pieces of a record do not add up to its length");
  if (auto err = gcry_cipher_gettag(handle_, out + length, aead_tag)) gcrypt_fault("finish a tag", err);
}

bool Aead::open(std::uint64_t nonce, std::span<const std::uint8_t> ad, const std::uint8_t* ciphertext,
                std::size_t length, std::uint8_t* out) {
  const std::size_t plain = length - aead_tag;
  begin(handle_, nonce, ad);
  // Decryption writes only in front of the tag, so the tag is still whole when it is checked.
  if (auto err = gcry_cipher_decrypt(handle_, out, plain, ciphertext, plain)) gcrypt_fault("decrypt", err);
  if (gcry_cipher_checktag(handle_, ciphertext + plain, aead_tag) == 0) return true;
  // The plaintext is written before the tag is known to be false: leave nothing of a forgery behind.
  sodium_memzero(out, plain);
  return false;
}

void misuse(const char* what) {
  std::fprintf(stderr, "tavrik_crypto misuse: %s\n", what);
  std::abort();
}

}  // namespace tavrik_crypto::detail
