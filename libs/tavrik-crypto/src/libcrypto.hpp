#pragma once
// What this library takes from OpenSSL's libcrypto: the algorithms, fetched once per process so
// that no record or digest pays for a lookup, and the text of a failure.

#include <openssl/evp.h>

#include <string>

namespace tavrik_crypto::detail {

// Each is fetched on first use and kept for the life of the process; null when this libcrypto
// does not offer it (a build restricted to other algorithms).
const EVP_MD* sha256_digest();
EVP_KDF* hkdf();
EVP_MAC* hmac();

// The oldest failure libcrypto queued on this thread, as one line, and the queue emptied;
// "no reason given" when it queued none.
std::string libcrypto_error();

// A libcrypto call failed that cannot fail on a context set up beforehand (short of memory
// running out): the program stops, as it does for any misuse of this library.
[[noreturn]] void libcrypto_fault(const char* what);

}  // namespace tavrik_crypto::detail
