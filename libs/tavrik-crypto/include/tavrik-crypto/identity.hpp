#pragma once
// A machine's long-term identity: a 32-byte seed, the static X25519 key pair derived from it, and
// the device identifier people see as a fingerprint or a twelve-digit short id.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavrik_crypto::identity {

using Key = std::array<std::uint8_t, 32>;

// SHA-256 of a public key under its own label; compared over all 32 bytes.
struct DeviceId {
  std::array<std::uint8_t, 32> bytes{};

  static DeviceId from_public_key(const Key& public_key);

  // 64 lower-case hex digits in 16 groups of 4, single spaces between: 79 characters.
  std::string fingerprint() const;
  // Bytes 0-7 as a big-endian number, modulo 10^12.
  std::uint64_t short_id_number() const;
  // short_id_number() as 12 digits "dddd dddd dddd". This is also how an id is displayed.
  std::string short_id() const;

  // Every Unicode white space character is removed wherever it stands; the rest must be exactly
  // 64 hex digits (either case).
  static std::optional<DeviceId> parse_fingerprint(std::string_view text);
  // Spaces, '-' and '_' are removed (nothing else, not even a tab); the rest must be 1 to 12
  // ASCII digits. Gives the number, to be compared with short_id_number().
  static std::optional<std::uint64_t> parse_short_id(std::string_view text);

  friend bool operator==(const DeviceId&, const DeviceId&) = default;
  friend auto operator<=>(const DeviceId&, const DeviceId&) = default;
};

// This machine's key material; made once and shared read-only (std::shared_ptr<const Identity>).
struct Identity {
  std::optional<std::string> key_path;  // the identity file it came from; empty when made from a seed
  Key seed{};
  Key static_secret{};  // the Noise static private key, unclamped (X25519 clamps a copy at each use)
  Key public_key{};
  DeviceId device_id;

  // Never fails; the same seed gives the same identity on every machine.
  static Identity from_seed(const Key& seed);
  // A key for one purpose, depending only on the seed and the purpose text.
  Key derive_secret(std::string_view purpose) const;

  Identity() = default;
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  ~Identity();  // wipes the seed and the secret
};

}  // namespace tavrik_crypto::identity

template <>
struct std::hash<tavrik_crypto::identity::DeviceId> {
  std::size_t operator()(const tavrik_crypto::identity::DeviceId& id) const noexcept {
    // The id is already a hash: its first bytes spread well.
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = h << 8 | id.bytes[i];
    return h;
  }
};

template <>
struct fmt::formatter<tavrik_crypto::identity::DeviceId> : fmt::formatter<std::string> {
  auto format(const tavrik_crypto::identity::DeviceId& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(id.short_id(), ctx);
  }
};
