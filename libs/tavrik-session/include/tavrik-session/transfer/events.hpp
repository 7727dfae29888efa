#pragma once
// What file transfers report to the console of either side.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavrik-base/alternatives.hpp"
#include "tavrik-proto/files.hpp"

namespace tavrik_session::transfer {

struct TransferEvent : tavrik_base::Alternatives<TransferEvent> {
  // A folder listing from the other machine.
  struct Listing {
    std::string folder;  // empty: the list of starting points
    std::vector<tavrik_proto::files::DirEntry> entries;
    bool truncated = false;
    std::string error;  // empty when there is none
    std::uint64_t id = 0;  // the request it answers, as the other machine says
    friend bool operator==(const Listing&, const Listing&) = default;
  };
  struct Started {
    bool outgoing = false;
    std::uint64_t id = 0;
    std::uint64_t size = 0;
    std::string name;
    friend bool operator==(const Started&, const Started&) = default;
  };
  struct Progress {
    std::uint64_t id = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
  };
  struct Finished {
    bool outgoing = false;
    std::uint64_t id = 0;
    std::string name;
    std::string saved;  // the full path of a received file; empty for a sent one
    friend bool operator==(const Finished&, const Finished&) = default;
  };
  struct Failed {
    std::uint64_t id = 0;
    std::string name;
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  using Value = std::variant<Listing, Started, Progress, Finished, Failed>;
  static_assert(std::variant_size_v<Value> == 5);
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, TransferEvent> && std::is_constructible_v<Value, Kind &&>)
  TransferEvent(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  friend bool operator==(const TransferEvent&, const TransferEvent&) = default;
};

}  // namespace tavrik_session::transfer
