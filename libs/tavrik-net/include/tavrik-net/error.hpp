#pragma once
// The one error type of the network layer: transports, the secure transport, the relay client
// and every link operation. A user only ever sees its text.

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tavrik-base/os_error.hpp"
#include "tavrik-proto/wire.hpp"

namespace tavrik_net::error {

struct NetError {
  // Nothing arrived within a read's time-out (would-block, timed-out and interrupted reads).
  struct TimedOut {
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };
  struct LinkClosed {
    std::string text;
    friend bool operator==(const LinkClosed&, const LinkClosed&) = default;
  };
  struct Unreachable {
    std::string address;
    std::string reason;
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
  };
  struct ProtocolFailure {
    tavrik_proto::wire::ProtoError error;
  };
  // A whole sentence, shown as it stands (every crypto error arrives this way).
  struct Message {
    std::string text;
    friend bool operator==(const Message&, const Message&) = default;
  };
  // `what` is a fixed verb phrase: "cannot {what}: {text}".
  struct Failed {
    const char* what;
    std::string text;
  };
  // `what` is a fixed phrase naming the operation: "{what}: {os error}".
  struct Io {
    const char* what;
    tavrik_base::OsError os;
  };

  using Kind = std::variant<TimedOut, LinkClosed, Unreachable, ProtocolFailure, Message, Failed, Io>;
  static_assert(std::variant_size_v<Kind> == 7);

  Kind kind;

  static NetError timed_out() { return {TimedOut{}}; }
  static NetError link_closed(std::string text) { return {LinkClosed{std::move(text)}}; }
  static NetError unreachable(std::string address, std::string reason) {
    return {Unreachable{std::move(address), std::move(reason)}};
  }
  static NetError protocol(tavrik_proto::wire::ProtoError error) { return {ProtocolFailure{std::move(error)}}; }
  static NetError message(std::string text) { return {Message{std::move(text)}}; }
  static NetError failed(const char* what, std::string text) { return {Failed{what, std::move(text)}}; }
  static NetError io(const char* what, tavrik_base::OsError os) { return {Io{what, std::move(os)}}; }

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }
  template <class K>
  const K* get() const {
    return std::get_if<K>(&kind);
  }
  bool timed_out_kind() const { return is<TimedOut>(); }

  std::string text() const;
};

// An operating-system error number as a network error: would-block and timed-out become
// `TimedOut`; everything else `Io` with the phrase of the operation that failed.
NetError from_os(const char* what, int code);

}  // namespace tavrik_net::error

namespace tavrik_net {
using error::NetError;
}

template <>
struct fmt::formatter<tavrik_net::error::NetError> : fmt::formatter<std::string> {
  auto format(const tavrik_net::error::NetError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
