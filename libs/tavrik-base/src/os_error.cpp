#include "tavrik-base/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tavrik_base {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

OsError OsError::from_errno() { return OsError{errno, {}}; }

}  // namespace tavrik_base
