/*
 * Turns a permission word into one English phrase and maps the one-byte ids of auth methods and
 * outcomes to their enums and back to names, refusing unknown ids.
 */
#include "tavrik-proto/access.hpp"

#include <vector>

namespace tavrik_proto::access {

// Takes the sentence of each set bit in kPermissionBits order; a word with no bit set gives "do
// nothing".
std::string Permissions::describe() const {
  std::vector<std::string_view> parts;
  for (const auto& p : kPermissionBits) {
    if (bits & p.bit) parts.push_back(p.sentence);
  }
  if (parts.empty()) return "do nothing";
  std::string out(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // The last item alone gets ", and ": three parts a, b, c give "a, b, and c", and two give "a,
    // and b".
    out += i + 1 == parts.size() ? ", and " : ", ";
    out += parts[i];
  }
  return out;
}

std::optional<AuthMethod> auth_method_from_id(std::uint8_t id) {
  // Only ids 0 to 2 are methods; any larger byte gives nullopt, which the Control decoder turns
  // into Malformed.
  if (id > 2) return std::nullopt;
  return static_cast<AuthMethod>(id);
}

std::string_view name(AuthMethod method) {
  switch (method) {
    case AuthMethod::Password: return "Password";
    case AuthMethod::Prompt: return "Prompt";
    case AuthMethod::KnownKey: return "KnownKey";
  }
  return "?";
}

std::optional<AuthOutcome> auth_outcome_from_id(std::uint8_t id) {
  if (id > 5) return std::nullopt;
  return static_cast<AuthOutcome>(id);
}

std::string_view name(AuthOutcome outcome) {
  switch (outcome) {
    case AuthOutcome::Granted: return "Granted";
    case AuthOutcome::PasswordWrong: return "PasswordWrong";
    case AuthOutcome::Denied: return "Denied";
    case AuthOutcome::NoAnswer: return "NoAnswer";
    case AuthOutcome::TooManyAttempts: return "TooManyAttempts";
    case AuthOutcome::MethodNotOffered: return "MethodNotOffered";
  }
  return "?";
}

}  // namespace tavrik_proto::access
