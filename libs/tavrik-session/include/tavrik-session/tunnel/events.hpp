#pragma once
// What the port forwarding of a session reports about its listeners and connections.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tavrik-base/alternatives.hpp"

namespace tavrik_session::tunnel {

struct TunnelEvent : tavrik_base::Alternatives<TunnelEvent> {
  // A forward started listening.
  struct Listening {
    std::string local;   // the address the listener is bound to
    std::string target;  // the host on the other machine, ":" and the port
    friend bool operator==(const Listening&, const Listening&) = default;
  };
  // A tunnel connection is open end to end.
  struct ProgramConnected {
    std::uint16_t id = 0;
    std::string target;
    friend bool operator==(const ProgramConnected&, const ProgramConnected&) = default;
  };
  // Bytes out were read from this side's local socket; bytes back were written to it.
  struct ConnectionEnded {
    std::uint16_t id = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t bytes_back = 0;
    friend bool operator==(const ConnectionEnded&, const ConnectionEnded&) = default;
  };
  struct TunnelNotice {
    std::string text;
    friend bool operator==(const TunnelNotice&, const TunnelNotice&) = default;
  };

  using Value = std::variant<Listening, ProgramConnected, ConnectionEnded, TunnelNotice>;
  static_assert(std::variant_size_v<Value> == 4);
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, TunnelEvent> && std::is_constructible_v<Value, Kind &&>)
  TunnelEvent(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  friend bool operator==(const TunnelEvent&, const TunnelEvent&) = default;
};

}  // namespace tavrik_session::tunnel
