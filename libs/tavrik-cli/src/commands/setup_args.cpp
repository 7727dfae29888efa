/*
 * Parses the setup commands' words into SetupArgs. It accepts the flags --elevate and --all-users,
 * --data-dir with its path, and at most one action word; a second word or any other dash-led word
 * is refused.
 */
#include "setup_args.hpp"

#include <fmt/format.h>

#include "option_table.hpp"

namespace tavrik::setup {
namespace {

using namespace tavrik::options;
using R = SetupArgs;

const Option<R> kSetupOptions[] = {
    {"--elevate", SetFlag<R>{&R::elevate, true}},
    {"--all-users", SetFlag<R>{&R::all_users, true}},
    {"--data-dir", SetOptional<R>{&R::data_dir}, "--data-dir needs a path"},
};

std::optional<CommandError> action_word(R& record, const std::string& word) {
  // Any word starting with a single dash is an unknown option here, even "-", unlike the saved
  // command's stricter "--" test.
  if (word.starts_with("-")) return CommandError{fmt::format("unknown option `{}`", word)};
  if (record.action) return CommandError{fmt::format("unexpected `{}`", word)};
  record.action = word;
  return std::nullopt;
}

}  // namespace

std::expected<SetupArgs, CommandError> parse(Words words) {
  SetupArgs record;
  auto read = read_options<R>(words, kSetupOptions, record, action_word);
  if (!read) return std::unexpected(read.error());
  return record;
}

}  // namespace tavrik::setup
