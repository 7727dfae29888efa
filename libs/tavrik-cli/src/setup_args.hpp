#pragma once
// The words of `tavrik password`, `tavrik startup` and `tavrik firewall`.

#include <expected>
#include <optional>
#include <string>

#include "commands.hpp"

namespace tavrik::setup {

struct SetupArgs {
  std::optional<std::string> action;    // the first word that does not begin with "-"
  std::optional<std::string> data_dir;  // as typed, not made absolute
  bool elevate = false;
  bool all_users = false;

  friend bool operator==(const SetupArgs&, const SetupArgs&) = default;
};

// `--elevate`, `--all-users`, `--data-dir <path>` and one action word. Errors:
// "--data-dir needs a path", "unknown option `{word}`", "unexpected `{word}`".
std::expected<SetupArgs, CommandError> parse(Words words);

}  // namespace tavrik::setup
