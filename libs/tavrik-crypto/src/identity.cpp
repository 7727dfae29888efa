/*
 * Builds a device identity from a 32-byte seed. The seed gives the X25519 static secret through a
 * labelled SHA-256, that secret gives the public key, and a labelled hash of the public key gives
 * the device ID. A DeviceId is shown either as a fingerprint (its full hex in groups of four) or
 * as a 12-digit short ID taken from its first eight bytes, and each form has a parser.
 * derive_secret gives a separate key for each purpose from the seed. The destructor wipes the seed
 * and the secret.
 */
#include "tavrik-crypto/identity.hpp"

#include <sodium/crypto_scalarmult_curve25519.h>
#include <sodium/utils.h>

#include "sha256_to.hpp"
#include "sodium.hpp"
#include "tavrik-base/bytes.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-base/utf8.hpp"
#include "tavrik-crypto/hash.hpp"
#include "tavrik-crypto/hex.hpp"

namespace tavrik_crypto::identity {

DeviceId DeviceId::from_public_key(const Key& public_key) {
  return DeviceId{sha256("Tavrik device identifier v1", public_key)};
}

std::string DeviceId::fingerprint() const {
  const std::string hex = tavrik_base::to_hex(bytes);
  std::string out;
  // 64 hex characters in 16 groups of four, plus 15 spaces, make 79 characters.
  out.reserve(79);
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    if (i != 0) out.push_back(' ');
    out.append(hex, i, 4);
  }
  return out;
}

// The first eight bytes are read big-endian and reduced mod 10^12, so the result fits in 12
// decimal digits.
std::uint64_t DeviceId::short_id_number() const { return tavrik_base::load_be64(bytes.data()) % 1'000'000'000'000ULL; }

std::string DeviceId::short_id() const {
  // Zero-padded, so 42 becomes "000000000042" and is shown as "0000 0000 0042".
  const std::string digits = fmt::format("{:012}", short_id_number());
  return fmt::format("{} {} {}", digits.substr(0, 4), digits.substr(4, 4), digits.substr(8, 4));
}

std::optional<DeviceId> DeviceId::parse_fingerprint(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto c = tavrik_base::decode_utf8_at(text, at);
    if (c && tavrik_base::is_white_space(c->value)) {
      at += c->length;
      continue;
    }
    // Anything else, invalid bytes included, stays and fails the hex decoding below.
    const std::size_t n = c ? c->length : 1;
    kept.append(text.substr(at, n));
    at += n;
  }
  auto decoded = from_hex(kept);
  // Only exactly 32 bytes count as an ID; shorter or longer hex fails.
  if (!decoded || decoded->size() != 32) return std::nullopt;
  DeviceId id;
  std::copy(decoded->begin(), decoded->end(), id.bytes.begin());
  return id;
}

std::optional<std::uint64_t> DeviceId::parse_short_id(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '_') continue;
    if (c < '0' || c > '9') return std::nullopt;
    digits.push_back(c);
    // At most 12 digits are kept, so the value stays below 10^12 and cannot overflow. An empty
    // result after separators are dropped is refused.
    if (digits.size() > 12) return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

Identity Identity::from_seed(const Key& seed) {
  detail::ensure_sodium();
  Identity id;
  id.seed = seed;
  detail::sha256_to(tavrik_base::as_bytes("Tavrik static x25519 v1"), seed, id.static_secret);
  // libsodium clamps a copy of the secret itself; the stored secret stays as computed.
  crypto_scalarmult_curve25519_base(id.public_key.data(), id.static_secret.data());
  id.device_id = DeviceId::from_public_key(id.public_key);
  return id;
}

Key Identity::derive_secret(std::string_view purpose) const {
  Running running;
  running.update(tavrik_base::as_bytes("Tavrik derived secret v1"));
  std::uint8_t length[4];
  // Putting the purpose's length, as 4 big-endian bytes, in front of it fixes where the purpose
  // ends and the seed begins.
  tavrik_base::store_be32(length, static_cast<std::uint32_t>(purpose.size()));
  running.update(length);
  running.update(tavrik_base::as_bytes(purpose));
  running.update(seed);
  return running.finish();
}

Identity::~Identity() {
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(static_secret.data(), static_secret.size());
}

}  // namespace tavrik_crypto::identity
