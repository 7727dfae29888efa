/*
 * Wipes typed answers from memory and turns a console read into a SecretText, with line ends
 * stripped and UTF-8 checked. The raw line is wiped on every path that held its bytes. Moves out
 * of a SecretText wipe the source, and its destructor wipes whatever remains.
 */
#include "commands/secret_text.hpp"

#include "tavrik-base/utf8.hpp"

namespace tavrik {

void wipe(std::string& text) {
  // Over the whole capacity: a moved-from short string keeps its old bytes past its new size.
  text.resize(text.capacity());
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

SecretText::SecretText(SecretText&& other) noexcept : text(std::move(other.text)) { wipe(other.text); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // The old contents are wiped before the move replaces them, so their bytes do not linger in
    // the buffer being given up.
    wipe(text);
    text = std::move(other.text);
    wipe(other.text);
  }
  return *this;
}

SecretText::~SecretText() { wipe(text); }

std::expected<SecretText, std::string> read_secret_line(console::ReadLine line) {
  using Kind = console::ReadLine::Kind;
  if (line.kind == Kind::Failed) return std::unexpected("nothing could be read: " + line.error);
  SecretText answer;
  if (line.kind == Kind::End) return answer;
  std::size_t end = line.bytes.size();
  while (end > 0 && (line.bytes[end - 1] == '\n' || line.bytes[end - 1] == '\r')) --end;
  if (!tavrik_base::is_utf8(std::string_view(line.bytes).substr(0, end))) {
    wipe(line.bytes);
    return std::unexpected("nothing could be read: stream did not contain valid UTF-8");
  }
  answer.text.assign(line.bytes, 0, end);
  wipe(line.bytes);
  return answer;
}

}  // namespace tavrik
