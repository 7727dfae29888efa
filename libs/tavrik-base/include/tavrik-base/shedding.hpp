#pragma once
// A channel rule for events on their way to a person: whatever a peer sends, what waits between
// the thread that hears it and the console that shows it stays small, and nothing is lost without
// a word. Each event goes one of four ways (its lane):
//
// - keep: always queued. For events that are few by nature (a session's start and end, a
//   question) or that must never be lost.
// - state: the newest of a kind is what matters. A few wait per slot (as many as the lane
//   allows); each later one is merged into the last of them (`Traits::merge`), which can count
//   what it stands for.
// - line: printed one by one. Lines of a class queue while fewer than `lines` of them and
//   `line_bytes` of their text wait (one always may); past that a line is dropped, and in its
//   place one marker (`Traits::not_shown`) waits, which the receiver gets completed with the count
//   of the lines it stands for (`Traits::count_not_shown`). Until the receiver has taken that
//   marker, every line of its class is counted into it, so a flood is told of once per queue the
//   console works through rather than between every two lines it prints. Each class has bounds of
//   its own, so that a flood of one (chat) never hides the lines of another (an error).
// - held: large and each one needed (pictures). The sender waits while `held` of them, or
//   `held_bytes` of them, wait (one always may): the console's pace holds the sender back.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "tavrik-base/channel.hpp"

namespace tavrik_base {

// How the rule sees one event.
struct Lane {
  enum class Kind : std::uint8_t { keep, state, line, marker, held };
  Kind kind = Kind::keep;
  std::size_t index = 0;  // the slot of a state, the class of a line or of a marker
  std::size_t size = 0;   // what a line or a held event weighs; how many of a state may wait

  static Lane keep() { return {}; }
  static Lane state(std::size_t slot, std::size_t waiting = 1) { return {Kind::state, slot, waiting}; }
  static Lane line(std::size_t line_class, std::size_t bytes) { return {Kind::line, line_class, bytes}; }
  static Lane marker(std::size_t line_class) { return {Kind::marker, line_class, 0}; }
  static Lane held(std::size_t bytes) { return {Kind::held, 0, bytes}; }
};

struct SheddingLimits {
  std::size_t lines = 0;  // of each class
  std::size_t line_bytes = 0;
  std::size_t held = 0;
  std::size_t held_bytes = 0;
};

// `Traits` gives:
//   using Item = …;
//   static constexpr std::size_t states, line_classes;
//   static Lane lane(const Item&);                           // the same for an item while it waits
//   static void merge(Item& into, Item&& later);             // a state
//   static Item not_shown(std::size_t line_class);           // a marker, whose lane is marker(class)
//   static void count_not_shown(Item& marker, std::uint64_t lines);
template <class Traits>
class SheddingRule final : public QueueRule<typename Traits::Item> {
 public:
  using Item = typename Traits::Item;

  explicit SheddingRule(SheddingLimits limits) : limits_(limits) {}

  Admit admit(Item& item) override {
    const Lane lane = Traits::lane(item);
    switch (lane.kind) {
      case Lane::Kind::keep:
      case Lane::Kind::marker:
        return Admit::queue;
      case Lane::Kind::state: {
        // One entry per item of the slot that waits, oldest first: what was merged into it since.
        auto& waiting = states_[lane.index];
        if (waiting.size() < std::max<std::size_t>(lane.size, 1)) {
          waiting.emplace_back();
          return Admit::queue;
        }
        auto& later = waiting.back();
        if (later) {
          Traits::merge(*later, std::move(item));
        } else {
          later.emplace(std::move(item));
        }
        return Admit::absorb;
      }
      case Lane::Kind::line: {
        Lines& lines = lines_[lane.index];
        if (lines.marker) {
          ++*lines.marker;
          return Admit::absorb;
        }
        if (lines.count == 0 || (lines.count < limits_.lines && lines.bytes + lane.size <= limits_.line_bytes)) {
          ++lines.count;
          lines.bytes += lane.size;
          return Admit::queue;
        }
        lines.marker = 1;
        item = Traits::not_shown(lane.index);
        return Admit::queue;
      }
      case Lane::Kind::held:
        if (held_ != 0 && (held_ >= limits_.held || held_bytes_ + lane.size > limits_.held_bytes)) {
          return Admit::wait;
        }
        ++held_;
        held_bytes_ += lane.size;
        return Admit::queue;
    }
    return Admit::queue;
  }

  void taking(Item& item) override {
    const Lane lane = Traits::lane(item);
    switch (lane.kind) {
      case Lane::Kind::keep:
        break;
      case Lane::Kind::state: {
        auto& waiting = states_[lane.index];
        if (waiting.front()) Traits::merge(item, std::move(*waiting.front()));
        waiting.pop_front();
        break;
      }
      case Lane::Kind::line: {
        Lines& lines = lines_[lane.index];
        --lines.count;
        lines.bytes -= lane.size;
        break;
      }
      case Lane::Kind::marker: {
        auto& marker = lines_[lane.index].marker;
        Traits::count_not_shown(item, marker.value_or(0));
        marker.reset();
        break;
      }
      case Lane::Kind::held:
        --held_;
        held_bytes_ -= lane.size;
        break;
    }
  }

 private:
  // The lines of one class that wait, and the count of its marker while one waits.
  struct Lines {
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::optional<std::uint64_t> marker;
  };

  SheddingLimits limits_;
  std::array<std::deque<std::optional<Item>>, Traits::states> states_{};
  std::array<Lines, Traits::line_classes> lines_{};
  std::size_t held_ = 0;
  std::size_t held_bytes_ = 0;
};

}  // namespace tavrik_base
