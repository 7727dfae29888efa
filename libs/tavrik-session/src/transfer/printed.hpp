#pragma once
// About what a console prints for a transfer event: its weight among the lines that wait for a
// console (tavrik-session/console_queue.hpp).

#include <cstddef>
#include <type_traits>
#include <variant>

#include "tavrik-session/transfer/events.hpp"

namespace tavrik_session::transfer {

inline std::size_t printed_size(const TransferEvent& event) {
  return std::visit(
      [](const auto& e) -> std::size_t {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TransferEvent::Listing>) {
          std::size_t bytes = e.folder.size() + e.error.size() + 16;
          for (const auto& entry : e.entries) bytes += entry.name.size() + 16;
          return bytes;
        } else if constexpr (std::is_same_v<E, TransferEvent::Failed>) {
          return e.name.size() + e.error.size() + 16;
        } else if constexpr (requires { e.name; }) {
          return e.name.size() + 32;
        } else {
          return 16;
        }
      },
      event.value);
}

}  // namespace tavrik_session::transfer
