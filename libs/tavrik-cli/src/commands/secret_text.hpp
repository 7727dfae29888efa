#pragma once
// An answer typed at a prompt, as the password and saved commands take it: the line without the
// line feeds and carriage returns that end it, nothing else trimmed. Passwords pass through
// here, so the text is wiped when it goes.

#include <expected>
#include <string>

#include "stdin_reader.hpp"

namespace tavrik {

struct SecretText {
  std::string text;

  SecretText() = default;
  explicit SecretText(std::string t) : text(std::move(t)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();
};

// Overwrites every byte of `text` in a way the compiler keeps.
void wipe(std::string& text);

// The answer in `line`: empty at the end of input; "nothing could be read: {error}" when reading
// failed or the bytes are not UTF-8 (a password typed in another encoding could never be typed
// again on a viewer). The line's own bytes are wiped.
std::expected<SecretText, std::string> read_secret_line(console::ReadLine line);

}  // namespace tavrik
