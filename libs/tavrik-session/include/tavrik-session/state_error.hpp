#pragma once
// The one error type of the local state: a file or folder the system would not let us create,
// write, remove or open, or a problem with this machine's identity (which the crypto library words).

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "tavrik-base/os_error.hpp"
#include "tavrik-crypto/error.hpp"

namespace tavrik_session {

struct StateError {
  enum class Kind : std::uint8_t {
    NotCreated = 0,  // "{path} could not be created: {err}"
    NotWritten = 1,  // "{path} could not be written: {err}"
    NotRemoved = 2,  // "{path} could not be removed: {err}"
    Crypto = 3,      // the identity key or the random source; `crypto` says what
    NotOpened = 4,   // "{path} could not be opened: {err}"
    NotRead = 5,     // "{path} could not be read: {err}"
  };

  Kind kind = Kind::NotWritten;
  std::string path;             // as displayed (invalid UTF-8 replaced)
  tavrik_base::OsError os;      // the system's reason, for the file kinds
  tavrik_crypto::CryptoError crypto{};  // for Kind::Crypto

  static StateError not_created(std::string path, tavrik_base::OsError os) {
    return {Kind::NotCreated, std::move(path), std::move(os), {}};
  }
  static StateError not_written(std::string path, tavrik_base::OsError os) {
    return {Kind::NotWritten, std::move(path), std::move(os), {}};
  }
  static StateError not_removed(std::string path, tavrik_base::OsError os) {
    return {Kind::NotRemoved, std::move(path), std::move(os), {}};
  }
  static StateError not_opened(std::string path, tavrik_base::OsError os) {
    return {Kind::NotOpened, std::move(path), std::move(os), {}};
  }
  static StateError not_read(std::string path, tavrik_base::OsError os) {
    return {Kind::NotRead, std::move(path), std::move(os), {}};
  }
  static StateError from_crypto(tavrik_crypto::CryptoError e) { return {Kind::Crypto, {}, {}, std::move(e)}; }

  std::string text() const;
  friend bool operator==(const StateError&, const StateError&) = default;
};

}  // namespace tavrik_session

template <>
struct fmt::formatter<tavrik_session::StateError> : fmt::formatter<std::string> {
  auto format(const tavrik_session::StateError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
