// `tavrik play`: its words are read now; reading recordings is not in this build yet.

#include <fmt/format.h>

#include <charconv>

#include "tavrik-cli/commands.hpp"

namespace tavrik::play {
namespace {

struct PlayArgs {
  std::optional<std::string> path;
  std::optional<std::string> save;
  std::optional<float> at;
};

// A decimal number of seconds as a 32-bit float, with one optional sign.
std::optional<float> parse_seconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == ' ') return std::nullopt;
  float value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<PlayArgs, CommandError> parse(Words words) {
  PlayArgs args;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--save") {
      if (i + 1 >= words.size()) return std::unexpected(CommandError{"--save needs a path"});
      args.save = words[++i];
    } else if (word == "--at") {
      std::optional<float> at = i + 1 < words.size() ? parse_seconds(words[++i]) : std::nullopt;
      if (!at) return std::unexpected(CommandError{"--at needs a number of seconds"});
      args.at = at;
    } else if (word.size() >= 2 && word.starts_with("--")) {
      return std::unexpected(CommandError{fmt::format("unknown option `{}`", word)});
    } else if (args.path) {
      return std::unexpected(CommandError{fmt::format("unexpected `{}`", word)});
    } else {
      args.path = word;
    }
  }
  if (!args.path) return std::unexpected(CommandError{"which recording? tavrik play <file.tvrec>"});
  return args;
}

}  // namespace

Outcome cmd_play(Words words) {
  auto args = parse(words);
  if (!args) return std::unexpected(args.error());
  return std::unexpected(not_available("play"));
}

}  // namespace tavrik::play
