// `tavrik saved`: its words are read now; the store of saved passwords is not in this build yet.

#include <fmt/format.h>

#include "tavrik-cli/commands.hpp"
#include "tavrik-cli/option_table.hpp"

namespace tavrik::saved {
namespace {

struct SavedArgs {
  std::optional<std::string> data_dir;
  std::optional<std::string> action;
  std::optional<std::string> machine;
};

using namespace tavrik::options;
using R = SavedArgs;

const Option<R> kSavedOptions[] = {
    {"--data-dir", SetOptional<R>{&R::data_dir}, "--data-dir needs a path"},
};

std::optional<CommandError> action_then_machine(R& args, const std::string& word) {
  if (word.size() >= 2 && word.starts_with("--")) return CommandError{fmt::format("unknown option `{}`", word)};
  if (!args.action) {
    args.action = word;
  } else if (!args.machine) {
    args.machine = word;
  } else {
    return CommandError{fmt::format("unexpected `{}`", word)};
  }
  return std::nullopt;
}

}  // namespace

Outcome cmd_saved(Words words) {
  SavedArgs args;
  auto read = read_options<R>(words, kSavedOptions, args, action_then_machine);
  if (!read) return std::unexpected(read.error());
  return std::unexpected(not_available("saved"));
}

}  // namespace tavrik::saved
