#pragma once
// The Control channel's sixteen messages: the Hello/Ready handshake, keepalive, displays, sign-in,
// permission requests, notices, recording, chat and goodbye. One layout serves the encoder and the
// decoder; the frame's kind byte is the message's index.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavrik-base/alternatives.hpp"
#include "tavrik-pal/rect.hpp"
#include "tavrik-proto/access.hpp"
#include "tavrik-proto/wire.hpp"

namespace tavrik_proto::control {

using DeviceIdBytes = std::array<std::uint8_t, 32>;

enum class Role : std::uint8_t {
  Host = 0,    // the machine whose screen is shared
  Client = 1,  // the machine that connected
};

// 0 Host, 1 Client; anything else is Malformed "role": "{n} is not a role".
wire::Result<Role> role_from_id(std::uint8_t id);
std::string_view name(Role role);  // "Host", "Client"

enum class ByeReason : std::uint8_t {
  Closed = 0,         // an ordinary end
  Refused = 1,        // sign-in failed or was refused
  CaptureLost = 2,    // the host lost its screen
  ProtocolError = 3,  // the other side broke the protocol
  Timeout = 4,        // a time limit passed
  Restarting = 5,     // the host restarts; connect again
};
std::string_view name(ByeReason reason);  // the variant's name, as "the peer ended the session: …" shows it

// One display of the host, as the Displays message lists it.
struct DisplayInfo {
  std::string id;                  // text ≤ 128
  std::string name;                // text ≤ 128
  tavrik_pal::frame::Rect bounds;  // x i32, y i32, width u32, height u32
  float scale = 1.0f;              // finite; a non-finite scale is written as 1
  bool is_primary = false;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

inline constexpr std::size_t kMaxDisplays = 64;

struct Control : tavrik_base::Alternatives<Control> {
  // The first frame each side sends after the preamble.
  struct Hello {
    DeviceIdBytes device_id{};
    std::string name;  // ≤ 128
    Role role = Role::Host;
    std::uint32_t capabilities = 0;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  // The host's acceptance: the session id and the agreed capability bits.
  struct Ready {
    std::uint64_t session_id = 0;
    std::uint32_t capabilities = 0;
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Ping {
    std::uint64_t token = 0;
    std::uint64_t sent_micros = 0;  // since the sender's link started
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  // Echoes a Ping's two fields.
  struct Pong {
    std::uint64_t token = 0;
    std::uint64_t sent_micros = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  // The host's displays; at most 64 are written.
  struct Displays {
    std::vector<DisplayInfo> displays;
    friend bool operator==(const Displays&, const Displays&) = default;
  };
  struct SelectDisplay {
    std::string id;  // ≤ 128
    friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
  };
  // The viewer asks for a self-contained picture.
  struct RequestFullFrame {
    friend bool operator==(const RequestFullFrame&, const RequestFullFrame&) = default;
  };
  // A notice that does not end the session.
  struct Error {
    std::uint16_t code = 0;
    std::string detail;  // ≤ 1024
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Bye {
    ByeReason reason = ByeReason::Closed;
    std::string detail;  // ≤ 1024
    friend bool operator==(const Bye&, const Bye&) = default;
  };
  struct AuthChallenge {
    access::AuthMethods methods;
    access::PasswordParams password;
    std::uint16_t prompt_seconds = 0;
    std::string note;  // ≤ 128
    friend bool operator==(const AuthChallenge&, const AuthChallenge&) = default;
  };
  struct AuthRequest {
    access::AuthMethod method = access::AuthMethod::Password;
    std::array<std::uint8_t, 32> proof{};
    access::Permissions want;
    std::string note;  // ≤ 128
    friend bool operator==(const AuthRequest&, const AuthRequest&) = default;
  };
  struct AuthResult {
    access::AuthOutcome outcome = access::AuthOutcome::Granted;
    access::Permissions granted;
    std::uint32_t retry_after = 0;  // seconds
    std::string detail;             // ≤ 1024
    friend bool operator==(const AuthResult&, const AuthResult&) = default;
  };
  // The viewer asks mid-session for more permissions.
  struct AccessRequest {
    access::Permissions want;
    std::string reason;  // ≤ 1024
    friend bool operator==(const AccessRequest&, const AccessRequest&) = default;
  };
  struct AccessDecision {
    access::Permissions granted;
    std::string detail;  // ≤ 1024
    friend bool operator==(const AccessDecision&, const AccessDecision&) = default;
  };
  // The other side started (on) or stopped recording.
  struct Recording {
    bool on = false;
    std::string by;  // ≤ 128
    friend bool operator==(const Recording&, const Recording&) = default;
  };
  struct Chat {
    std::string text;  // ≤ 4096
    friend bool operator==(const Chat&, const Chat&) = default;
  };

  // In declared order: index() is the message's kind on the Control channel.
  using Value = std::variant<Hello, Ready, Ping, Pong, Displays, SelectDisplay, RequestFullFrame, Error, Bye,
                             AuthChallenge, AuthRequest, AuthResult, AccessRequest, AccessDecision, Recording, Chat>;
  static_assert(std::variant_size_v<Value> == 16);
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, Control> && std::is_constructible_v<Value, Kind &&>)
  Control(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  std::uint8_t kind() const { return static_cast<std::uint8_t>(value.index()); }

  // The payload bytes. Never fails: texts are cut to their limits and a display list to 64, so an
  // encoded message always decodes.
  std::vector<std::uint8_t> encode() const;

  // A readable form naming the message and its fields, for errors such as "expected Hello, got …".
  std::string describe() const;

  friend bool operator==(const Control&, const Control&) = default;
};

// Decodes one Control payload of the given kind. A kind above 15 gives UnknownKind; a field that
// runs out gives Truncated (session::decode words both for the frame).
wire::Result<Control> decode_control(std::uint8_t kind, std::span<const std::uint8_t> payload);

}  // namespace tavrik_proto::control
