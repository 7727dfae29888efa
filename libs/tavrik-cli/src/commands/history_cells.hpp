#pragma once
// The cells of the `tavrik history` table that need more than a copy of the stored field.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrik::past {

// "45s", "12m 5s", "2h 3m": seconds below a minute, minutes and seconds below an hour, then
// hours and minutes (seconds dropped).
std::string lasted_cell(std::uint64_t seconds);

// The name the other machine announced, as format::printable shows it: "-" when it is empty, cut
// to 21 characters and "…" when it has 23 or more, so the column stays 22 characters wide.
std::string machine_cell(std::string_view announced);

}  // namespace tavrik::past
