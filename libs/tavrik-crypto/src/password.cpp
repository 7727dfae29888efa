/*
 * Turns a password into an Argon2id hash, and that hash into a proof: an HMAC-SHA256 keyed with
 * the hash over a fixed label and a binding the caller gives. A PasswordVerifier stores the salt,
 * costs and hash, is saved and loaded as one line of text, and checks a proof in constant time.
 * PasswordChallenge::answer bounds the challenge's costs, rebuilds the hash from its salt and
 * costs, and returns the proof for the binding.
 */
#include "tavrik-crypto/password.hpp"

#include <argon2.h>
#include <sodium/crypto_verify_32.h>
#include <sodium/utils.h>

#include <string>
#include <vector>

#include "mac.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-crypto/hex.hpp"
#include "tavrik-crypto/random.hpp"

namespace tavrik_crypto::password {
namespace {

// The label keeps these proofs apart from other HMACs made with the same hash.
constexpr std::string_view proof_label = "Tavrik password proof v1";

std::optional<CryptoError> length_problem(std::string_view password) {
  // A password is refused when it is empty or longer than max_password_bytes.
  if (password.empty()) return CryptoError::password(std::string(empty_text));
  if (password.size() > max_password_bytes) return CryptoError::password(std::string(too_long_text));
  return std::nullopt;
}

std::expected<Hash, CryptoError> argon2id(std::string_view password, const Salt& salt, std::uint32_t m_cost,
                                          std::uint32_t t_cost, std::uint32_t p_cost) {
  // argon2_ctx wants a writable password buffer; it is at most 256 bytes.
  std::string pwd(password);
  Hash out{};
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = out.size();
  ctx.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = salt.size();
  ctx.t_cost = t_cost;
  ctx.m_cost = m_cost;
  ctx.lanes = p_cost;
  ctx.threads = p_cost;  // the result does not depend on it; more threads only finish sooner
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  // The copy is zeroed whether or not hashing succeeded.
  sodium_memzero(pwd.data(), pwd.size());
  if (rc != ARGON2_OK) return std::unexpected(CryptoError::password(std::string(not_processed_text)));
  return out;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_field(std::string_view field) {
  auto bytes = from_hex(field);
  // A field that is not hex, or that decodes to a length other than N, is refused.
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::optional<CryptoError> cost_problem(std::uint32_t m_cost, std::uint32_t t_cost, std::uint32_t p_cost) {
  // The upper bounds limit the work that can be demanded. The lower bounds are Argon2's own: at
  // least one pass, one lane and 8 KiB of memory per lane, so a p_cost of 4 needs an m_cost of at
  // least 32.
  if (m_cost > max_m_cost || t_cost > max_t_cost || p_cost > max_p_cost)
    return CryptoError::password(std::string(too_much_work_text));
  // p_cost ≤ 16 here, so 8 * p_cost cannot overflow.
  if (p_cost == 0 || t_cost == 0 || m_cost < 8 || m_cost < 8 * p_cost)
    return CryptoError::password(std::string(not_usable_text));
  return std::nullopt;
}

Proof proof(const Hash& hash, const Binding& binding) {
  // The label comes before the binding, giving HMAC(hash, label ‖ binding).
  return detail::hmac_sha256(hash, tavrik_base::as_bytes(proof_label), binding);
}

std::expected<PasswordVerifier, CryptoError> PasswordVerifier::create(std::string_view password) {
  Salt salt;
  // A failure to draw the salt returns the random source's error.
  if (auto drawn = random_bytes(salt); !drawn) return std::unexpected(drawn.error());
  return with_salt(password, salt);
}

std::expected<PasswordVerifier, CryptoError> PasswordVerifier::with_salt(std::string_view password, const Salt& salt) {
  PasswordVerifier v;
  v.salt = salt;
  if (auto problem = length_problem(password)) return std::unexpected(*problem);
  // The hash uses the costs a new verifier starts with.
  auto hash = argon2id(password, v.salt, v.m_cost, v.t_cost, v.p_cost);
  if (!hash) return std::unexpected(hash.error());
  v.hash = *hash;
  return v;
}

std::optional<PasswordVerifier> PasswordVerifier::from_line(std::string_view text) {
  const auto fields = tavrik_base::split_white_space(text);
  // The fields must be salt, m, t, p and hash, in that order; any after the fifth are ignored.
  if (fields.size() < 5) return std::nullopt;
  auto salt = hex_field<16>(fields[0]);
  auto m = tavrik_base::parse_unsigned<std::uint32_t>(fields[1]);
  auto t = tavrik_base::parse_unsigned<std::uint32_t>(fields[2]);
  auto p = tavrik_base::parse_unsigned<std::uint32_t>(fields[3]);
  auto hash = hex_field<32>(fields[4]);
  if (!salt || !m || !t || !p || !hash) return std::nullopt;
  return PasswordVerifier{*hash, *salt, *m, *t, *p};
}

std::string PasswordVerifier::to_line() const {
  return fmt::format("{} {} {} {} {}", tavrik_base::to_hex(salt), m_cost, t_cost, p_cost, tavrik_base::to_hex(hash));
}

bool PasswordVerifier::verify(const Binding& binding, const Proof& given) const {
  const Proof expected = proof(hash, binding);
  // crypto_verify_32 compares in a time that does not depend on where the proofs differ.
  return crypto_verify_32(expected.data(), given.data()) == 0;
}

std::expected<Proof, CryptoError> PasswordChallenge::answer(std::string_view password, const Binding& binding) const {
  if (auto problem = length_problem(password)) return std::unexpected(*problem);
  // The costs are checked before Argon2id runs, so a challenge cannot demand more than the maxima.
  if (auto problem = cost_problem(m_cost, t_cost, p_cost)) return std::unexpected(*problem);
  auto hash = argon2id(password, salt, m_cost, t_cost, p_cost);
  if (!hash) return std::unexpected(hash.error());
  const Proof out = proof(*hash, binding);
  // The hash is zeroed once the proof is made; only the proof is returned.
  sodium_memzero(hash->data(), hash->size());
  return out;
}

}  // namespace tavrik_crypto::password
