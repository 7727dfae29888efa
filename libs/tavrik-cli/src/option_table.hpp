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
#include <utility>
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
// The numbers an option takes, and what it says of one outside them (or too large to hold): a
// format in which {0} is the option, {1} the word as typed, {2} `least` and {3} `most`. As a value
// given twice counts once, the last, a number out of range is refused only once every word is
// read, and only when no later value replaced it; a word that is no number stops at once.
struct Bounds {
  std::uint64_t least = 0;
  std::uint64_t most = 0;
  std::string_view refused;
};
// Unsigned decimal with one optional "+". `bad` is what a word that is no such number gives, in
// the format of `Bounds::refused`; empty means "{option}: `{value}` is not a number".
template <class R>
struct SetU32 {
  std::uint32_t R::*field;
  std::string_view bad = {};
  std::optional<Bounds> bounds = {};
};
template <class R>
struct SetU64 {
  std::uint64_t R::*field;
  std::string_view bad = {};
  std::optional<Bounds> bounds = {};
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

inline CommandError not_a_number(std::string_view option, std::string_view value, std::string_view bad,
                                 const std::optional<Bounds>& bounds = {}) {
  if (bad.empty()) return CommandError{fmt::format("{}: `{}` is not a number", option, value)};
  const Bounds within = bounds.value_or(Bounds{});
  return CommandError{fmt::format(fmt::runtime(bad), option, value, within.least, within.most)};
}

// A number read for an option: its value, or why it was refused; `later` when the refusal waits
// for the end of the words (a number out of the option's bounds).
template <class N>
struct ReadNumber {
  std::optional<N> value;
  std::optional<CommandError> refused;
  bool later = false;
};

// Reads `value` as a number within the action's bounds.
template <class N, class A>
ReadNumber<N> read_number(std::string_view option, std::string_view value, const A& action) {
  auto parsed = tavrik_base::parse_unsigned<N>(value);
  if (action.bounds) {
    const Bounds& bounds = *action.bounds;
    // Digits too many to hold are a number all the same, and out of range.
    const std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
    const bool too_large = !parsed && !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (too_large || (parsed && (*parsed < bounds.least || *parsed > bounds.most))) {
      return {std::nullopt, not_a_number(option, value, bounds.refused, bounds), true};
    }
  }
  if (!parsed) return {std::nullopt, not_a_number(option, value, action.bad, action.bounds), false};
  return {*parsed, std::nullopt, false};
}

// Reads `words` into `record`. `positional(record, word)` receives every word that is not in the
// table and gives an error to stop, or nothing to go on.
template <class R, class Positional>
std::expected<void, CommandError> read_options(std::span<const std::string> words, std::span<const Option<R>> table,
                                               R& record, Positional&& positional) {
  // Refusals of numbers out of range, by option, in the order given; a later value of the same
  // option takes its refusal back.
  std::vector<std::pair<std::string_view, CommandError>> out_of_range;
  const auto number_read = [&](std::string_view option, const auto& read, auto& field) -> std::optional<CommandError> {
    std::erase_if(out_of_range, [&](const auto& pending) { return pending.first == option; });
    if (read.value) {
      field = *read.value;
    } else if (read.later) {
      out_of_range.emplace_back(option, *read.refused);
    } else {
      return *read.refused;
    }
    return std::nullopt;
  };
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
    std::optional<CommandError> refused;
    if (const auto* number = std::get_if<SetU32<R>>(&option->action)) {
      refused = number_read(option->word, read_number<std::uint32_t>(word, value, *number), record.*(number->field));
    } else if (const auto* number = std::get_if<SetU64<R>>(&option->action)) {
      refused = number_read(option->word, read_number<std::uint64_t>(word, value, *number), record.*(number->field));
    }
    if (refused) return std::unexpected(std::move(*refused));
  }
  if (!out_of_range.empty()) return std::unexpected(std::move(out_of_range.front().second));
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
