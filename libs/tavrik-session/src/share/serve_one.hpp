#pragma once
// One peer's whole host session, from a connected transport to its end.

#include <memory>
#include <string>
#include <variant>

#include "context.hpp"
#include "tavrik-base/alternatives.hpp"
#include "tavrik-net/transport.hpp"

namespace tavrik_session::share {

struct ServeResult : tavrik_base::Alternatives<ServeResult> {
  // The peer was authorised and its session has run to its end.
  struct LetIn {};
  // The peer was identified and then refused; `ShareEvent::Refused` with its summary was sent.
  struct Refused {};
  // The connection failed before the peer was identified, or a let-in session could not start.
  struct Error {
    std::string text;
  };

  using Value = std::variant<LetIn, Refused, Error>;
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, ServeResult> && std::is_constructible_v<Value, Kind &&>)
  ServeResult(Kind&& kind) : value(std::forward<Kind>(kind)) {}
};

ServeResult serve_one(std::unique_ptr<tavrik_net::transport::Transport> transport, ServeContext& ctx);

}  // namespace tavrik_session::share
