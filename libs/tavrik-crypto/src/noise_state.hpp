#pragma once
// The Noise state objects (CipherState, SymmetricState, HandshakeState) for exactly
// Noise_XX_25519_ChaChaPoly_SHA256, named and ordered as the Noise framework describes them.

#include <optional>
#include <span>
#include <vector>

#include "tavrik-crypto/noise.hpp"

namespace tavrik_crypto::noise {

class CipherState {
 public:
  // `aead` is a context that initialize_key keys; it holds the only copy of the key.
  explicit CipherState(detail::Aead aead) : aead_(std::move(aead)) {}
  void initialize_key(const Key& k);
  bool has_key() const { return has_key_; }
  // Appends the ciphertext (or, before any key, the plaintext itself) to `out`.
  bool encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                       std::vector<std::uint8_t>& out);
  // Appends the plaintext to `out`; false when it does not authenticate.
  bool decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                       std::vector<std::uint8_t>& out);

 private:
  detail::Aead aead_;
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

class SymmetricState {
 public:
  // The protocol name is exactly 32 bytes (the hash length), so h starts as the name itself.
  explicit SymmetricState(detail::Aead aead);
  void mix_key(std::span<const std::uint8_t> input_key_material);
  void mix_hash(std::span<const std::uint8_t> data);
  bool encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
  bool decrypt_and_hash(std::span<const std::uint8_t> ciphertext, std::vector<std::uint8_t>& out);
  bool has_key() const { return cs_.has_key(); }
  // Writes the two transport keys straight into `keys`: initiator → responder, then responder →
  // initiator.
  void split(TransportKeys& keys) const;
  const Digest& h() const { return h_; }
  ~SymmetricState();

 private:
  Digest ck_{};
  Digest h_{};
  CipherState cs_;
};

struct HandshakeState {
  SymmetricState ss;
  Role role = Role::Initiator;
  KeyPair s;
  KeyPair e;
  std::optional<Key> rs;
  std::optional<Key> re;
  int next_message = 0;  // 0, 1, 2; 3 once complete
  bool failed = false;

  // `aead` serves every encryption of the handshake; the key pairs wipe their secrets themselves.
  HandshakeState(Role role, const KeyPair& s, const KeyPair& e, std::span<const std::uint8_t> prologue,
                 detail::Aead aead);

  bool writes(int message) const { return (message % 2 == 0) == (role == Role::Initiator); }
  // Each runs one message's tokens and payload; false when a DH or a decryption fails.
  bool write(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);
  bool read(std::span<const std::uint8_t> message, std::vector<std::uint8_t>& payload);
};

}  // namespace tavrik_crypto::noise
