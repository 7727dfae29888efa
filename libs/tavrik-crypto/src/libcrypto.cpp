/*
 * Fetches SHA-256, HKDF and HMAC from the default library context, once each. Also turns this
 * thread's libcrypto error queue into text, or into a printed message followed by an abort.
 */
#include "libcrypto.hpp"

#include <openssl/err.h>
#include <openssl/kdf.h>

#include <cstdio>
#include <cstdlib>

namespace tavrik_crypto::detail {

// Function-local statics: fetched once, by whichever thread comes first, and never freed.
const EVP_MD* sha256_digest() {
  static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return digest;
}

EVP_KDF* hkdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

EVP_MAC* hmac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

std::string libcrypto_error() {
  // Only the oldest code is reported. The rest of the queue is then cleared, so a later failure
  // does not report stale entries.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  char text[256];
  // The text is cut off to fit within 256 bytes, terminator included.
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

void libcrypto_fault(const char* what) {
  std::fprintf(stderr, "tavrik_crypto: libcrypto failed to %s: %s\n", what, libcrypto_error().c_str());
  std::abort();
}

}  // namespace tavrik_crypto::detail
