#include "admission.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

namespace tavrik_session::share {

DoorChoice choose_place(std::span<const Held> held, Newcomer newcomer, DoorBounds bounds) {
  const std::string_view source = newcomer.source;
  std::map<std::string_view, std::size_t> count;
  for (const auto& place : held) ++count[place.source];
  const std::size_t own = count.contains(source) ? count[source] : 0;
  if (own < bounds.per_source && held.size() < bounds.total) return DoorChoice{};

  DoorChoice choice{DoorChoice::Verdict::Closed, 0, own >= bounds.per_source};
  // At its own bound a shared source makes room among its own places, and any other is closed.
  // Otherwise the room comes from the source that holds the most, and only when taking one
  // leaves it holding no fewer than the newcomer's source then does (a source that holds nothing
  // yet always gets one).
  if (choice.source_at_bound && !newcomer.shared) return choice;
  std::size_t most = 0;
  if (!choice.source_at_bound) {
    for (const auto& [other, n] : count) {
      if (other != source) most = std::max(most, n);
    }
    if (most == 0 || (own != 0 && most < own + 2)) return choice;
  }
  const auto gives_way = [&](const Held& place) {
    if (place.kept) return false;
    return choice.source_at_bound ? place.source == source : place.source != source && count[place.source] == most;
  };
  const auto order = [](const Held& place) { return std::tuple(place.stage, place.since); };
  std::optional<std::size_t> taken;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (gives_way(held[i]) && (!taken || order(held[i]) < order(held[*taken]))) taken = i;
  }
  if (taken) {
    choice.verdict = DoorChoice::Verdict::Take;
    choice.place = *taken;
  }
  return choice;
}

}  // namespace tavrik_session::share
