/*
 * Computes HMAC-SHA256 and the two-output HKDF through libcrypto's EVP_MAC and EVP_KDF interfaces.
 * Each call makes a fresh context from the hmac() or hkdf() handle and frees it before any failure
 * is reported through libcrypto_fault.
 */
#include "mac.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "libcrypto.hpp"

namespace tavrik_crypto::detail {
namespace {

// Not const because OSSL_PARAM_construct_utf8_string takes a char pointer; a size of 0 lets
// libcrypto take the length from the terminating null.
char sha256_name[] = "SHA2-256";

// libcrypto takes parameter buffers as non-const; it only reads them.
void* readable(std::span<const std::uint8_t> bytes) {
  // An empty span may carry no pointer, which libcrypto would take for a missing parameter.
  static std::uint8_t nothing = 0;
  // A span that has bytes gets its own data pointer back unchanged.
  return bytes.empty() ? &nothing : const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> first,
                   std::span<const std::uint8_t> second) {
  // A missing HMAC handle and a failed allocation end in the same fault.
  EVP_MAC_CTX* ctx = hmac() ? EVP_MAC_CTX_new(hmac()) : nullptr;
  if (ctx == nullptr) libcrypto_fault("make an HMAC context");
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha256_name, 0),
                               OSSL_PARAM_construct_end()};
  Digest out;
  std::size_t length = 0;
  // The chain stops at the first call that does not return 1, and the last check also rejects an
  // output shorter than the Digest.
  const bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, first.data(), first.size()) == 1 &&
                  EVP_MAC_update(ctx, second.data(), second.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1 && length == out.size();
  EVP_MAC_CTX_free(ctx);  // wipes the keyed state
  if (!ok) libcrypto_fault("compute an HMAC");
  return out;
}

void hkdf2(const Digest& chaining_key, std::span<const std::uint8_t> input_key_material,
           std::span<std::uint8_t, 64> out) {
  EVP_KDF_CTX* ctx = hkdf() ? EVP_KDF_CTX_new(hkdf()) : nullptr;
  if (ctx == nullptr) libcrypto_fault("make an HKDF context");
  // HKDF-SHA256 in libcrypto's default extract-and-expand mode, with the chaining key as salt, the
  // input as key and no info.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, sha256_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, readable(chaining_key), chaining_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, readable(input_key_material), input_key_material.size()),
      OSSL_PARAM_construct_end()};
  // The derived length is out's fixed 64 bytes, so one call yields both halves.
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);  // wipes its copies of the salt and the key
  if (!ok) libcrypto_fault("derive keys");
}

}  // namespace tavrik_crypto::detail
