/*
 * Runs the Noise XX handshake one message at a time for one side. HandshakeState::write and read
 * emit or consume a message's tokens. DH results pass through SymmetricState::mix_key and every
 * sent byte through mix_hash, so both sides' h and chaining key stay in step only if they process
 * the same bytes in the same order. SymmetricState holds one CipherState whose context is rekeyed
 * at each mix_key, and split turns the final chaining key into the two transport keys.
 */
#include "noise_state.hpp"

#include <sodium/crypto_scalarmult_curve25519.h>

#include "aead.hpp"
#include "mac.hpp"
#include "wipe.hpp"

namespace tavrik_crypto::noise {
namespace {

constexpr std::size_t dh_len = 32;
constexpr std::size_t hash_len = 32;
// Should the name's length change, this assert stops the build instead of letting h start from a
// wrongly sized value.
static_assert(protocol_name.size() == hash_len, "the name is used as h without hashing only when it is 32 bytes");

// X25519; false for a low-order public key (the shared secret would be all zeros).
bool dh(const Key& secret, const Key& public_key, Key& out) {
  return crypto_scalarmult_curve25519(out.data(), secret.data(), public_key.data()) == 0;
}

}  // namespace

// CipherState

void CipherState::initialize_key(const Key& k) {
  // Every mix_key replaces the key and restarts the nonce at zero.
  aead_.rekey(k);
  has_key_ = true;
  n_ = 0;
}

bool CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                  std::vector<std::uint8_t>& out) {
  // Before the first mix_key nothing is encrypted: the bytes pass through and no tag is added.
  if (!has_key_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return true;
  }
  // Once n reaches nonce_limit the state refuses to encrypt rather than reuse a nonce.
  if (n_ == nonce_limit) return false;
  const std::size_t at = out.size();
  // Room for the ciphertext and its tag is made first, so seal writes in place after the bytes
  // already in out.
  out.resize(at + plaintext.size() + detail::aead_tag);
  aead_.seal(n_, ad, plaintext.data(), plaintext.size(), out.data() + at);
  ++n_;
  return true;
}

bool CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                  std::vector<std::uint8_t>& out) {
  if (!has_key_) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return true;
  }
  // Input too short to hold a tag counts as a failed decryption.
  if (n_ == nonce_limit || ciphertext.size() < detail::aead_tag) return false;
  const std::size_t at = out.size();
  out.resize(at + ciphertext.size() - detail::aead_tag);
  // On a failed open, out is cut back to its size on entry and n does not advance, so the same
  // nonce is still expected.
  if (!aead_.open(n_, ad, ciphertext.data(), ciphertext.size(), out.data() + at)) {
    out.resize(at);
    return false;
  }
  ++n_;
  return true;
}

// SymmetricState

SymmetricState::SymmetricState(detail::Aead aead) : cs_(std::move(aead)) {
  // Both h and the chaining key start as the 32-byte protocol name.
  std::copy(protocol_name.begin(), protocol_name.end(), h_.begin());
  ck_ = h_;
}

void SymmetricState::mix_key(std::span<const std::uint8_t> input_key_material) {
  std::array<std::uint8_t, 64> output;  // the new chaining key, then the cipher key
  detail::WipeOnExit wipe(output);
  // Of the 64 bytes, the first 32 replace the chaining key and the last 32 become the cipher key;
  // both local copies are zeroed on return.
  detail::hkdf2(ck_, input_key_material, output);
  std::copy_n(output.begin(), ck_.size(), ck_.begin());
  Key temp_k;  // HASHLEN is 32, the key length: nothing to cut
  detail::WipeOnExit wipe_key(temp_k);
  std::copy_n(output.begin() + 32, temp_k.size(), temp_k.begin());
  cs_.initialize_key(temp_k);
}

// h becomes sha256 of the old h and the data, so each value depends on every earlier call.
void SymmetricState::mix_hash(std::span<const std::uint8_t> data) { h_ = sha256(h_, data); }

bool SymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  // The current h is the associated data, which binds each ciphertext to the whole transcript so
  // far.
  if (!cs_.encrypt_with_ad(h_, plaintext, out)) return false;
  // The hash takes the bytes as sent: ciphertext once a key exists, plaintext before.
  mix_hash(std::span(out).subspan(at));
  return true;
}

bool SymmetricState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext, std::vector<std::uint8_t>& out) {
  if (!cs_.decrypt_with_ad(h_, ciphertext, out)) return false;
  // The receiver mixes the received bytes, which are the same bytes the sender mixed.
  mix_hash(ciphertext);
  return true;
}

void SymmetricState::split(TransportKeys& keys) const {
  std::array<std::uint8_t, 64> output;
  detail::WipeOnExit wipe(output);
  // HKDF over the final chaining key with empty input; the object itself is not changed.
  detail::hkdf2(ck_, {}, output);
  std::copy_n(output.begin(), 32, keys.initiator_to_responder.begin());
  std::copy_n(output.begin() + 32, 32, keys.responder_to_initiator.begin());
}

SymmetricState::~SymmetricState() { sodium_memzero(ck_.data(), ck_.size()); }

// HandshakeState for XX:  -> e   <- e, ee, s, es   -> s, se

HandshakeState::HandshakeState(Role role_, const KeyPair& s_, const KeyPair& e_, std::span<const std::uint8_t> prologue,
                               detail::Aead aead)
    : ss(std::move(aead)), role(role_), s(s_), e(e_) {
  // The prologue is mixed even when empty, so both sides must pass identical prologues or the
  // first tagged message fails to open.
  ss.mix_hash(prologue);  // XX has no pre-messages
}

bool HandshakeState::write(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  Key shared;
  detail::WipeOnExit wipe(shared);
  bool ok = true;
  // next_message picks the tokens; in every case the payload is appended after them.
  switch (next_message) {
    case 0:  // e
      out.insert(out.end(), e.public_key.begin(), e.public_key.end());
      ss.mix_hash(e.public_key);
      break;
    case 1:  // e, ee, s, es (the responder)
      out.insert(out.end(), e.public_key.begin(), e.public_key.end());
      ss.mix_hash(e.public_key);
      // ee and es both use the initiator's ephemeral key re, read in message 0. Each DH result is
      // mixed in before the next token, so s is encrypted under the key from ee.
      ok = dh(e.secret, *re, shared);
      if (ok) ss.mix_key(shared);
      // The responder's static key goes out as 48 bytes: 32 of key and a 16-byte tag.
      ok = ok && ss.encrypt_and_hash(s.public_key, out);
      ok = ok && dh(s.secret, *re, shared);
      if (ok) ss.mix_key(shared);
      break;
    case 2:  // s, se (the initiator)
      ok = ss.encrypt_and_hash(s.public_key, out);
      // For se the initiator pairs its static secret with the responder's ephemeral key.
      ok = ok && dh(s.secret, *re, shared);
      if (ok) ss.mix_key(shared);
      break;
  }
  return ok && ss.encrypt_and_hash(payload, out);
}

bool HandshakeState::read(std::span<const std::uint8_t> message, std::vector<std::uint8_t>& payload) {
  // Every message must hold its tokens; a key that is encrypted carries a 16-byte tag, and once a
  // key exists the payload carries one too, even when empty.
  static constexpr std::size_t minimum[] = {dh_len, dh_len + dh_len + detail::aead_tag + detail::aead_tag,
                                            dh_len + detail::aead_tag + detail::aead_tag};
  // Message 1 needs 32 + 32 + 16 + 16 = 96 bytes; anything shorter fails before any state changes.
  if (message.size() < minimum[next_message]) return false;
  Key shared;
  detail::WipeOnExit wipe(shared);
  bool ok = true;
  // take cuts n bytes from the front of message; the size check above leaves enough bytes for
  // every token.
  auto take = [&](std::size_t n) {
    auto part = message.first(n);
    message = message.subspan(n);
    return part;
  };
  auto read_s = [&] {
    std::vector<std::uint8_t> key;
    if (!ss.decrypt_and_hash(take(dh_len + detail::aead_tag), key)) return false;
    rs.emplace();
    // The decrypted key is exactly 32 bytes, the 48 taken less the 16-byte tag.
    std::copy(key.begin(), key.end(), rs->begin());
    return true;
  };
  switch (next_message) {
    case 0:  // e
    case 1: {  // e, ee, s, es (read by the initiator)
      auto peer_e = take(dh_len);
      re.emplace();
      std::copy(peer_e.begin(), peer_e.end(), re->begin());
      ss.mix_hash(*re);
      // Message 0 carries only e, so reading it ends once e is mixed into h.
      if (next_message == 0) break;
      ok = dh(e.secret, *re, shared);
      if (ok) ss.mix_key(shared);
      ok = ok && read_s();
      // For es, the reading initiator pairs its ephemeral secret with the responder's static key
      // just decrypted.
      ok = ok && dh(e.secret, *rs, shared);
      if (ok) ss.mix_key(shared);
      break;
    }
    case 2:  // s, se (read by the responder)
      ok = read_s();
      // For se, the reading responder pairs its ephemeral secret with the initiator's static key.
      ok = ok && dh(e.secret, *rs, shared);
      if (ok) ss.mix_key(shared);
      break;
  }
  // Whatever follows the tokens is the payload; in message 0 it passes through unencrypted.
  return ok && ss.decrypt_and_hash(message, payload);
}

}  // namespace tavrik_crypto::noise
