#include "noise_state.hpp"

#include <sodium/crypto_auth_hmacsha256.h>
#include <sodium/crypto_scalarmult_curve25519.h>
#include <sodium/utils.h>

#include "aead.hpp"

namespace tavrik_crypto::noise {
namespace {

constexpr std::size_t dh_len = 32;
constexpr std::size_t hash_len = 32;
static_assert(protocol_name.size() == hash_len, "the name is used as h without hashing only when it is 32 bytes");

struct Hmac {
  crypto_auth_hmacsha256_state state;

  explicit Hmac(std::span<const std::uint8_t> key) { crypto_auth_hmacsha256_init(&state, key.data(), key.size()); }
  ~Hmac() { sodium_memzero(&state, sizeof state); }
  // The MAC of `a` ‖ `b`; the keyed state stays for the next message.
  Digest mac(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) const {
    crypto_auth_hmacsha256_state s = state;
    crypto_auth_hmacsha256_update(&s, a.data(), a.size());
    crypto_auth_hmacsha256_update(&s, b.data(), b.size());
    Digest out;
    crypto_auth_hmacsha256_final(&s, out.data());
    sodium_memzero(&s, sizeof s);
    return out;
  }
};

// HKDF with two outputs, as Noise defines it on HMAC-SHA256.
std::pair<Digest, Digest> hkdf2(const Digest& chaining_key, std::span<const std::uint8_t> input_key_material) {
  Digest temp_key = Hmac(chaining_key).mac(input_key_material);
  const Hmac keyed(temp_key);  // keyed once for both outputs
  sodium_memzero(temp_key.data(), temp_key.size());
  const std::uint8_t one = 0x01, two = 0x02;
  Digest output1 = keyed.mac(std::span(&one, 1));
  Digest output2 = keyed.mac(output1, std::span(&two, 1));
  return {output1, output2};
}

// X25519; false for a low-order public key (the shared secret would be all zeros).
bool dh(const Key& secret, const Key& public_key, Key& out) {
  return crypto_scalarmult_curve25519(out.data(), secret.data(), public_key.data()) == 0;
}

}  // namespace

// CipherState

void CipherState::initialize_key(const Key& k) {
  k_ = k;
  has_key_ = true;
  n_ = 0;
}

bool CipherState::encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                  std::vector<std::uint8_t>& out) {
  if (!has_key_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return true;
  }
  if (n_ == nonce_limit) return false;
  const std::size_t at = out.size();
  out.resize(at + plaintext.size() + detail::aead_tag);
  detail::aead_encrypt(k_, n_, ad, plaintext.data(), plaintext.size(), out.data() + at);
  ++n_;
  return true;
}

bool CipherState::decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                  std::vector<std::uint8_t>& out) {
  if (!has_key_) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return true;
  }
  if (n_ == nonce_limit || ciphertext.size() < detail::aead_tag) return false;
  const std::size_t at = out.size();
  out.resize(at + ciphertext.size() - detail::aead_tag);
  if (!detail::aead_decrypt(k_, n_, ad, ciphertext.data(), ciphertext.size(), out.data() + at)) {
    out.resize(at);
    return false;
  }
  ++n_;
  return true;
}

CipherState::~CipherState() { sodium_memzero(k_.data(), k_.size()); }

// SymmetricState

SymmetricState::SymmetricState() {
  std::copy(protocol_name.begin(), protocol_name.end(), h_.begin());
  ck_ = h_;
}

void SymmetricState::mix_key(std::span<const std::uint8_t> input_key_material) {
  auto [ck, temp_k] = hkdf2(ck_, input_key_material);
  ck_ = ck;
  cs_.initialize_key(temp_k);  // HASHLEN is 32, the key length: nothing to cut
  sodium_memzero(temp_k.data(), temp_k.size());
}

void SymmetricState::mix_hash(std::span<const std::uint8_t> data) { h_ = sha256(h_, data); }

bool SymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  if (!cs_.encrypt_with_ad(h_, plaintext, out)) return false;
  mix_hash(std::span(out).subspan(at));
  return true;
}

bool SymmetricState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext, std::vector<std::uint8_t>& out) {
  if (!cs_.decrypt_with_ad(h_, ciphertext, out)) return false;
  mix_hash(ciphertext);
  return true;
}

std::pair<Key, Key> SymmetricState::split() const { return hkdf2(ck_, {}); }

SymmetricState::~SymmetricState() { sodium_memzero(ck_.data(), ck_.size()); }

// HandshakeState for XX:  -> e   <- e, ee, s, es   -> s, se

HandshakeState::HandshakeState(Role role_, const KeyPair& s_, const KeyPair& e_, std::span<const std::uint8_t> prologue)
    : role(role_), s(s_), e(e_) {
  ss.mix_hash(prologue);  // XX has no pre-messages
}

HandshakeState::~HandshakeState() {
  sodium_memzero(s.secret.data(), s.secret.size());
  sodium_memzero(e.secret.data(), e.secret.size());
}

bool HandshakeState::write(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  Key shared;
  bool ok = true;
  switch (next_message) {
    case 0:  // e
      out.insert(out.end(), e.public_key.begin(), e.public_key.end());
      ss.mix_hash(e.public_key);
      break;
    case 1:  // e, ee, s, es (the responder)
      out.insert(out.end(), e.public_key.begin(), e.public_key.end());
      ss.mix_hash(e.public_key);
      ok = dh(e.secret, *re, shared);
      if (ok) ss.mix_key(shared);
      ok = ok && ss.encrypt_and_hash(s.public_key, out);
      ok = ok && dh(s.secret, *re, shared);
      if (ok) ss.mix_key(shared);
      break;
    case 2:  // s, se (the initiator)
      ok = ss.encrypt_and_hash(s.public_key, out);
      ok = ok && dh(s.secret, *re, shared);
      if (ok) ss.mix_key(shared);
      break;
  }
  sodium_memzero(shared.data(), shared.size());
  return ok && ss.encrypt_and_hash(payload, out);
}

bool HandshakeState::read(std::span<const std::uint8_t> message, std::vector<std::uint8_t>& payload) {
  // Every message must hold its tokens; a key that is encrypted carries a 16-byte tag, and once a
  // key exists the payload carries one too, even when empty.
  static constexpr std::size_t minimum[] = {dh_len, dh_len + dh_len + detail::aead_tag + detail::aead_tag,
                                            dh_len + detail::aead_tag + detail::aead_tag};
  if (message.size() < minimum[next_message]) return false;
  Key shared;
  bool ok = true;
  auto take = [&](std::size_t n) {
    auto part = message.first(n);
    message = message.subspan(n);
    return part;
  };
  auto read_s = [&] {
    std::vector<std::uint8_t> key;
    if (!ss.decrypt_and_hash(take(dh_len + detail::aead_tag), key)) return false;
    rs.emplace();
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
      if (next_message == 0) break;
      ok = dh(e.secret, *re, shared);
      if (ok) ss.mix_key(shared);
      ok = ok && read_s();
      ok = ok && dh(e.secret, *rs, shared);
      if (ok) ss.mix_key(shared);
      break;
    }
    case 2:  // s, se (read by the responder)
      ok = read_s();
      ok = ok && dh(e.secret, *rs, shared);
      if (ok) ss.mix_key(shared);
      break;
  }
  sodium_memzero(shared.data(), shared.size());
  return ok && ss.decrypt_and_hash(message, payload);
}

}  // namespace tavrik_crypto::noise
