#pragma once
// The one error type of the crypto library. Its text is the sentence a user sees; the network
// layer carries it unchanged.

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace tavrik_crypto {

struct CryptoError {
  enum class Kind : std::uint8_t {
    HandshakeFailed = 0,  // detail: what went wrong
    DecryptFailed = 1,    // no detail
    NonceExhausted = 2,   // no detail
    IdentityKey = 3,      // detail: the identity file's problem
    NoRandomness = 4,     // detail: the operating system's reason
    Password = 5,         // detail: one of the password texts, shown alone
  };

  Kind kind;
  std::string detail;

  static CryptoError handshake_failed(std::string text) { return {Kind::HandshakeFailed, std::move(text)}; }
  static CryptoError decrypt_failed() { return {Kind::DecryptFailed, {}}; }
  static CryptoError nonce_exhausted() { return {Kind::NonceExhausted, {}}; }
  static CryptoError identity_key(std::string text) { return {Kind::IdentityKey, std::move(text)}; }
  static CryptoError no_randomness(std::string text) { return {Kind::NoRandomness, std::move(text)}; }
  static CryptoError password(std::string text) { return {Kind::Password, std::move(text)}; }

  std::string text() const;
  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

}  // namespace tavrik_crypto

template <>
struct fmt::formatter<tavrik_crypto::CryptoError> : fmt::formatter<std::string> {
  auto format(const tavrik_crypto::CryptoError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
