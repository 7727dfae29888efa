#pragma once
// What a host lets a viewer do, and the vocabulary of sign-in: the permission set with its
// sentences for prompts, the sign-in methods offered, the outcome, and the password costs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrik_proto::access {

// A set of which only six bits exist. Values read from the wire keep only those bits
// (`from_wire`); a value built locally is written as it stands.
struct Permissions {
  static constexpr std::uint32_t VIEW = 0x01;
  static constexpr std::uint32_t INPUT = 0x02;
  static constexpr std::uint32_t CLIPBOARD = 0x04;
  static constexpr std::uint32_t FILES = 0x08;
  static constexpr std::uint32_t TUNNELS = 0x10;
  static constexpr std::uint32_t ADMINISTRATOR = 0x20;
  static constexpr std::uint32_t ALL = 0x3F;

  std::uint32_t bits = 0;

  static constexpr Permissions from_wire(std::uint32_t value) { return {value & ALL}; }

  constexpr bool empty() const { return bits == 0; }
  constexpr bool has(std::uint32_t bit) const { return (bits & bit) == bit; }

  // The phrase that puts the set into words for a person: "do nothing" when empty, else the
  // sentences of the set bits in bit order, "A", "A, and B", "A, B, and C".
  std::string describe() const;

  friend constexpr Permissions operator|(Permissions a, Permissions b) { return {a.bits | b.bits}; }
  friend constexpr Permissions operator&(Permissions a, Permissions b) { return {a.bits & b.bits}; }
  friend constexpr bool operator==(Permissions, Permissions) = default;
};

// One permission bit with its word (as the settings and history files write it) and its
// sentence (as prompts say it), in bit order.
struct PermissionBit {
  std::uint32_t bit;
  std::string_view word;
  std::string_view sentence;
};

inline constexpr std::array<PermissionBit, 6> kPermissionBits{{
    {Permissions::VIEW, "view", "see this screen"},
    {Permissions::INPUT, "input", "use the keyboard and mouse"},
    {Permissions::CLIPBOARD, "clipboard", "share the clipboard"},
    {Permissions::FILES, "files", "read and write the files on this computer"},
    {Permissions::TUNNELS, "tunnels", "open network connections through this computer"},
    {Permissions::ADMINISTRATOR, "administrator", "control programs that run as an administrator"},
}};

// How a viewer proves that it may come in.
enum class AuthMethod : std::uint8_t {
  Password = 0,  // a proof from the password
  Prompt = 1,    // ask the person at the host
  KnownKey = 2,  // the host knows this machine's key
};

std::optional<AuthMethod> auth_method_from_id(std::uint8_t id);
std::string_view name(AuthMethod method);

// The methods a host offers, one bit per method (1 << method), plus a hint. All 32 bits are
// kept as received.
struct AuthMethods {
  static constexpr std::uint32_t PASSWORD = 0x01;
  static constexpr std::uint32_t PROMPT = 0x02;
  static constexpr std::uint32_t KNOWN_KEY = 0x04;
  // The viewer asks its user for the password before asking the person at the host.
  static constexpr std::uint32_t UNATTENDED = 0x08;

  std::uint32_t bits = 0;

  constexpr bool offers(AuthMethod m) const { return (bits >> static_cast<std::uint8_t>(m)) & 1u; }
  friend constexpr bool operator==(AuthMethods, AuthMethods) = default;
};

enum class AuthOutcome : std::uint8_t {
  Granted = 0,
  PasswordWrong = 1,
  Denied = 2,
  NoAnswer = 3,
  TooManyAttempts = 4,
  MethodNotOffered = 5,
};

std::optional<AuthOutcome> auth_outcome_from_id(std::uint8_t id);
std::string_view name(AuthOutcome outcome);

// The Argon2id costs and salt of the host's password verifier, sent in the challenge.
struct PasswordParams {
  std::array<std::uint8_t, 16> salt{};
  std::uint32_t m_cost = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;
  friend bool operator==(const PasswordParams&, const PasswordParams&) = default;
};

}  // namespace tavrik_proto::access
