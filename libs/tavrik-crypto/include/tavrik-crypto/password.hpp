#pragma once
// Password sign-in without the password crossing the wire: the host keeps an Argon2id verifier,
// the viewer answers a challenge (salt and costs) with an HMAC of the session's handshake hash
// keyed by the Argon2id hash, and the host checks it in constant time.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavrik-crypto/error.hpp"

namespace tavrik_crypto::password {

using Hash = std::array<std::uint8_t, 32>;
using Salt = std::array<std::uint8_t, 16>;
using Binding = std::array<std::uint8_t, 32>;  // the session's handshake hash
using Proof = std::array<std::uint8_t, 32>;

// The five texts of CryptoError::Password.
inline constexpr std::string_view empty_text = "the password is empty";
inline constexpr std::string_view too_long_text = "the password is too long";
inline constexpr std::string_view too_much_work_text =
    "the other machine asked for more password work than is reasonable";
inline constexpr std::string_view not_usable_text = "the password settings are not usable";
inline constexpr std::string_view not_processed_text = "the password could not be processed";

inline constexpr std::size_t max_password_bytes = 256;

// Costs of every verifier made here: 19 MiB, 2 passes, 1 lane.
inline constexpr std::uint32_t default_m_cost = 19456;
inline constexpr std::uint32_t default_t_cost = 2;
inline constexpr std::uint32_t default_p_cost = 1;

// The most work a viewer does for a host: 64 MiB, 16 passes, 16 lanes.
inline constexpr std::uint32_t max_m_cost = 65536;
inline constexpr std::uint32_t max_t_cost = 16;
inline constexpr std::uint32_t max_p_cost = 16;

struct PasswordVerifier {
  Hash hash{};
  Salt salt{};
  std::uint32_t m_cost = default_m_cost;
  std::uint32_t t_cost = default_t_cost;
  std::uint32_t p_cost = default_p_cost;

  // A verifier for `password` with a fresh random salt and the default costs. Fails with
  // NoRandomness (checked before the password is looked at) or with a Password text.
  static std::expected<PasswordVerifier, CryptoError> create(std::string_view password);

  // A verifier for `password` with `salt` and the default costs, so that two verifiers can share
  // one salt (and so one challenge). Fails with a Password text.
  static std::expected<PasswordVerifier, CryptoError> with_salt(std::string_view password, const Salt& salt);

  // The text form "<salt hex> <m> <t> <p> <hash hex>". Reading accepts any white space between
  // fields, either hex case, a '+' before a cost and anything after the fifth field; the costs
  // are kept as they stand, with no limits applied. Gives nothing for anything else.
  static std::optional<PasswordVerifier> from_line(std::string_view text);
  std::string to_line() const;

  // Whether `proof` is the one this verifier expects under `binding`, compared in constant
  // time. Runs no Argon2.
  bool verify(const Binding& binding, const Proof& proof) const;

  friend bool operator==(const PasswordVerifier&, const PasswordVerifier&) = default;
};

// What a viewer receives from the host to prove it knows the password.
struct PasswordChallenge {
  Salt salt{};
  std::uint32_t m_cost = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;

  // Checks the password's length, then the costs (first the upper limits, then what Argon2id
  // needs), then hashes and gives proof(hash, binding). Up to 64 MiB and a noticeable time:
  // run it off any thread that must stay responsive.
  std::expected<Proof, CryptoError> answer(std::string_view password, const Binding& binding) const;
};

// The cost checks of `answer` alone: the Password error costs this high or this low give, if any.
std::optional<CryptoError> cost_problem(std::uint32_t m_cost, std::uint32_t t_cost, std::uint32_t p_cost);

// HMAC-SHA256 keyed with the Argon2id hash over "Tavrik password proof v1" and the binding.
Proof proof(const Hash& hash, const Binding& binding);

}  // namespace tavrik_crypto::password
