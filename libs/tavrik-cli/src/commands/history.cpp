// `tavrik history`: its words are read now; listing and clearing are not in this build yet.

#include <fmt/format.h>

#include "tavrik-cli/commands.hpp"
#include "tavrik-cli/option_table.hpp"

namespace tavrik::past {
namespace {

struct HistoryArgs {
  bool all = false;
  bool clear = false;
  std::optional<std::string> data_dir;
};

using namespace tavrik::options;
using R = HistoryArgs;

const Option<R> kHistoryOptions[] = {
    {"--all", SetFlag<R>{&R::all, true}},
    {"--clear", SetFlag<R>{&R::clear, true}},
    {"--data-dir", SetOptional<R>{&R::data_dir}, "--data-dir needs a path"},
};

}  // namespace

Outcome cmd_history(Words words) {
  HistoryArgs args;
  auto read = read_options<R>(words, kHistoryOptions, args, refuse_every_word<R>("unknown option `{}`"));
  if (!read) return std::unexpected(read.error());
  return std::unexpected(not_available("history"));
}

}  // namespace tavrik::past
