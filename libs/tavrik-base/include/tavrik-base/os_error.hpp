#pragma once
// Errors from the operating system, with the text every "{path} could not be …: {err}" message uses.

#include <string>

#include <fmt/format.h>

namespace tavrik_base {

// "No such file or directory (os error 2)": the system's description and the number.
std::string os_error_text(int code);

struct OsError {
  int code = 0;        // errno value; 0 when the error is one of our own
  std::string custom;  // our own description, used when code is 0

  static OsError from_errno();            // the calling thread's errno, read at once
  static OsError from_code(int code) { return OsError{code, {}}; }
  static OsError message(std::string text) { return OsError{0, std::move(text)}; }

  std::string text() const { return code != 0 ? os_error_text(code) : custom; }
  friend bool operator==(const OsError&, const OsError&) = default;
};

}  // namespace tavrik_base

// Formats as its text.
template <>
struct fmt::formatter<tavrik_base::OsError> : fmt::formatter<std::string> {
  auto format(const tavrik_base::OsError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
