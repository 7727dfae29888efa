#pragma once
// What every command handler returns: success, or one text that the dispatcher prints after
// "error: " before ending with status 1.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tavrik {

struct CommandError {
  std::string message;
  const std::string& text() const { return message; }
  friend bool operator==(const CommandError&, const CommandError&) = default;
};

using Outcome = std::expected<void, CommandError>;

inline std::unexpected<CommandError> failure(std::string text) {
  return std::unexpected(CommandError{std::move(text)});
}

}  // namespace tavrik
