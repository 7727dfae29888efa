/*
 * Turns a CryptoError into one line of text for people: most kinds put their own fixed wording in
 * front of the detail, and a Password error is its detail alone.
 */
#include "tavrik-crypto/error.hpp"

namespace tavrik_crypto {

std::string CryptoError::text() const {
  switch (kind) {
    case Kind::HandshakeFailed:
      return "the secure handshake failed: " + detail;
    case Kind::DecryptFailed:
      return "a message from the peer did not decrypt, so the session is not trustworthy and has been closed";
    case Kind::NonceExhausted:
      return "this session has encrypted as much as it safely can";
    case Kind::IdentityKey:
      return "this machine's identity key: " + detail;
    case Kind::NoRandomness:
      return "the operating system would not provide random bytes: " + detail;
    case Kind::Password:
      return detail;
  }
  // Reached only by a kind value outside the listed enumerators, which gets its bare detail.
  return detail;
}

}  // namespace tavrik_crypto
