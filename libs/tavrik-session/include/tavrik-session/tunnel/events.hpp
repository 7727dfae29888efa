#pragma once
// What port forwarding reports to the session loop that owns it, which passes each event on to
// its console unchanged. Byte counts are taken at this side's local socket, on either machine.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tavrik-base/alternatives.hpp"

namespace tavrik_session::tunnel {

struct TunnelEvent : tavrik_base::Alternatives<TunnelEvent> {
  // The viewer's side listens on `local` for programs to carry to `target` on the other machine.
  struct Listening {
    std::string local;   // "127.0.0.1:{port}"
    std::string target;  // "{host}:{port}" as the other machine resolves it
    friend bool operator==(const Listening&, const Listening&) = default;
  };
  // A forwarded connection is through to its target.
  struct ProgramConnected {
    std::uint16_t id = 0;
    std::string target;
    friend bool operator==(const ProgramConnected&, const ProgramConnected&) = default;
  };
  // A forwarded connection ended: bytes read from the local socket and sent (`out`), and bytes
  // received and written to it (`back`).
  struct ConnectionEnded {
    std::uint16_t id = 0;
    std::uint64_t out = 0;
    std::uint64_t back = 0;
    friend bool operator==(const ConnectionEnded&, const ConnectionEnded&) = default;
  };
  struct TunnelNotice {
    std::string text;
    friend bool operator==(const TunnelNotice&, const TunnelNotice&) = default;
  };

  // In declared order: index() is the event's number.
  using Value = std::variant<Listening, ProgramConnected, ConnectionEnded, TunnelNotice>;
  static_assert(std::variant_size_v<Value> == 4);
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, TunnelEvent> && std::is_constructible_v<Value, Kind &&>)
  TunnelEvent(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  friend bool operator==(const TunnelEvent&, const TunnelEvent&) = default;
};

}  // namespace tavrik_session::tunnel
