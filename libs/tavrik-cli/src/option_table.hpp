#pragma once
// The one option reader behind every `tavrik` command: a table of exact option words, each with
// what it does to the command's record, read left to right until the first bad word.
//
//   static constexpr Option<Record> kTable[] = {
//       {"--data-dir", SetOptional<Record>{&Record::data_dir}, "--data-dir needs a path"},
//       {"--all", SetFlag<Record>{&Record::all, true}},
//   };
//   auto record = read_options<Record>(words, kTable, positional);
//
// A value option takes the next word whatever it is, so `--bind --yes` binds to "--yes". Words
// that are not in the table go to the command's positional rule, which stores them or refuses.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command.hpp"
#include "tavrik-base/text.hpp"

namespace tavrik::options {

template <class R>
struct SetText {
  std::string R::*field;
};
template <class R>
struct SetOptional {
  std::optional<std::string> R::*field;
};
template <class R>
struct Append {
  std::vector<std::string> R::*field;
};
template <class R>
struct SetFlag {
  bool R::*field;
  bool value = true;
};
// Unsigned decimal with one optional "+". An empty `bad` message means
// "{option}: `{value}` is not a number".
template <class R>
struct SetU32 {
  std::uint32_t R::*field;
  std::string_view bad = {};
};
template <class R>
struct SetU64 {
  std::uint64_t R::*field;
  std::string_view bad = {};
};
// A word that ends the command with its message as soon as it is read.
struct Refuse {
  std::string_view message;
};
// A word that is accepted and changes nothing.
struct Ignore {};

template <class R>
using Action = std::variant<SetText<R>, SetOptional<R>, Append<R>, SetFlag<R>, SetU32<R>, SetU64<R>, Refuse, Ignore>;

template <class R>
struct Option {
  std::string_view word;
  Action<R> action;
  // For value options: the message when the option is the last word.
  std::string_view missing = {};
};

template <class R>
bool takes_value(const Action<R>& action) {
  return std::holds_alternative<SetText<R>>(action) || std::holds_alternative<SetOptional<R>>(action) ||
         std::holds_alternative<Append<R>>(action) || std::holds_alternative<SetU32<R>>(action) ||
         std::holds_alternative<SetU64<R>>(action);
}

inline CommandError not_a_number(std::string_view option, std::string_view value, std::string_view bad) {
  if (!bad.empty()) return CommandError{std::string(bad)};
  return CommandError{fmt::format("{}: `{}` is not a number", option, value)};
}

// Reads `words` into `record`. `positional(record, word)` receives every word that is not in the
// table and gives an error to stop, or nothing to go on.
template <class R, class Positional>
std::expected<void, CommandError> read_options(std::span<const std::string> words, std::span<const Option<R>> table,
                                               R& record, Positional&& positional) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const Option<R>* option = nullptr;
    for (const auto& candidate : table) {
      if (candidate.word == word) {
        option = &candidate;
        break;
      }
    }
    if (option == nullptr) {
      if (std::optional<CommandError> refused = positional(record, word)) return std::unexpected(std::move(*refused));
      continue;
    }
    if (const auto* refuse = std::get_if<Refuse>(&option->action)) {
      return std::unexpected(CommandError{std::string(refuse->message)});
    }
    if (const auto* flag = std::get_if<SetFlag<R>>(&option->action)) {
      record.*(flag->field) = flag->value;
      continue;
    }
    if (std::holds_alternative<Ignore>(option->action)) continue;

    if (i + 1 >= words.size()) return std::unexpected(CommandError{std::string(option->missing)});
    const std::string& value = words[++i];
    std::visit(
        [&]<class A>(const A& action) {
          if constexpr (std::is_same_v<A, SetText<R>>) {
            record.*(action.field) = value;
          } else if constexpr (std::is_same_v<A, SetOptional<R>>) {
            record.*(action.field) = value;
          } else if constexpr (std::is_same_v<A, Append<R>>) {
            (record.*(action.field)).push_back(value);
          }
        },
        option->action);
    if (const auto* number = std::get_if<SetU32<R>>(&option->action)) {
      auto parsed = tavrik_base::parse_unsigned<std::uint32_t>(value);
      if (!parsed) return std::unexpected(not_a_number(word, value, number->bad));
      record.*(number->field) = *parsed;
    } else if (const auto* number = std::get_if<SetU64<R>>(&option->action)) {
      auto parsed = tavrik_base::parse_unsigned<std::uint64_t>(value);
      if (!parsed) return std::unexpected(not_a_number(word, value, number->bad));
      record.*(number->field) = *parsed;
    }
  }
  return {};
}

// The positional rule of commands that take no bare words.
template <class R>
auto refuse_every_word(std::string_view format_with_word) {
  return [format_with_word](R&, const std::string& word) -> std::optional<CommandError> {
    return CommandError{fmt::format(fmt::runtime(format_with_word), word)};
  };
}

}  // namespace tavrik::options
