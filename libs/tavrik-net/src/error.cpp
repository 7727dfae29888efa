/*
 * Turns network errors into the text users see, and an operating-system error code into a
 * NetError. `text` picks the wording by which kind the error holds, one visitor overload per kind;
 * `from_os` sorts codes into time-outs and other I/O failures.
 */
#include "tavrik-net/error.hpp"

#include <cerrno>

namespace tavrik_net::error {

std::string NetError::text() const {
  struct Visitor {
    std::string operator()(const TimedOut&) const { return "timed out"; }
    std::string operator()(const LinkClosed& k) const { return "link closed: " + k.text; }
    std::string operator()(const Unreachable& k) const {
      return fmt::format("cannot reach {}: {}", k.address, k.reason);
    }
    std::string operator()(const ProtocolFailure& k) const { return "protocol error: " + k.error.text(); }
    std::string operator()(const Message& k) const { return k.text; }
    std::string operator()(const Failed& k) const { return fmt::format("cannot {}: {}", k.what, k.text); }
    std::string operator()(const Io& k) const { return fmt::format("{}: {}", k.what, k.os.text()); }
  };
  return std::visit(Visitor{}, kind);
}

NetError from_os(const char* what, int code) {
  // A receive time-out set on a socket shows up as EAGAIN or EWOULDBLOCK, so these become TimedOut
  // just as ETIMEDOUT does. Any other code, such as ECONNRESET with what "read", becomes Io, whose
  // text is "read: " and then the system's text.
  if (code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT) return NetError::timed_out();
  return NetError::io(what, tavrik_base::OsError::from_code(code));
}

}  // namespace tavrik_net::error
