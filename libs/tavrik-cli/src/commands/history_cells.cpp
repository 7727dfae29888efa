#include "commands/history_cells.hpp"

#include <fmt/format.h>

#include "tavrik-base/utf8.hpp"
#include "format.hpp"

namespace tavrik::past {

std::string lasted_cell(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
  return fmt::format("{}h {}m", seconds / 3600, seconds % 3600 / 60);
}

std::string machine_cell(std::string_view announced) {
  constexpr std::size_t kWidth = 22;
  if (announced.empty()) return "-";
  // The other machine chose the name: what the terminal would act on is shown escaped, and the
  // escaped form is what is cut to the column. It is UTF-8, so characters are cut on their
  // boundaries.
  const std::string name = format::printable(announced);
  std::size_t count = 0, cut = 0;
  for (std::size_t at = 0; at < name.size(); ++count) {
    if (count == kWidth - 1) cut = at;
    auto c = tavrik_base::decode_utf8_at(name, at);
    at += c ? c->length : 1;
  }
  if (count <= kWidth) return name;
  return name.substr(0, cut) + "\u2026";
}

}  // namespace tavrik::past
