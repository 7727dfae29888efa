/*
 * Writes transfer events, file messages and transfer actions as one short line each, and lists of
 * actions or events as vectors of lines in the same order. Each variant overload visits the held
 * alternative and formats it with fmt, choosing the branch at compile time. The action overload
 * adds a "send", "chunk" or "report" prefix and reuses the message and event overloads, so a sent
 * message reads "send Offer …" and a reported event reads "report Started …".
 */
#pragma once
// Transfer actions and events written as one short line each, so that tests compare whole lists
// of steps with a table of the lines they expect.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tavrik-base/text.hpp"
#include "tavrik-session/transfer/transfers.hpp"

namespace tavrik_session::testing {

namespace transfer = tavrik_session::transfer;

inline std::string describe(const transfer::TransferEvent& event) {
  using E = transfer::TransferEvent;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::Listing>) {
          // The " truncated" and " error: …" suffixes appear only when set, so a clean listing
          // ends at its entry count.
          return fmt::format("Listing '{}' {} entries{}{}", e.folder, e.entries.size(), e.truncated ? " truncated" : "",
                             e.error.empty() ? "" : " error: " + e.error);
        } else if constexpr (std::is_same_v<T, E::Started>) {
          return fmt::format("Started {} {} {} bytes '{}'", e.outgoing ? "out" : "in", e.id, e.size, e.name);
        } else if constexpr (std::is_same_v<T, E::Progress>) {
          return fmt::format("Progress {} {}/{}", e.id, e.done, e.total);
        } else if constexpr (std::is_same_v<T, E::Finished>) {
          // The " at <path>" suffix is added only when saved is non-empty; an outgoing file
          // reports none.
          return fmt::format("Finished {} {} '{}'{}", e.outgoing ? "out" : "in", e.id, e.name, e.saved.empty() ? "" : " at " + e.saved);
        } else {
          // Any event alternative not matched above falls here and is written as Failed with its
          // id, name and error.
          return fmt::format("Failed {} '{}': {}", e.id, e.name, e.error);
        }
      },
      event.value);
}

inline std::string describe(const transfer::FileMessage& message) {
  using M = transfer::FileMessage;
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::ListRequest>) {
          return fmt::format("ListRequest {} '{}'", m.id, m.path);
        } else if constexpr (std::is_same_v<T, M::Listing>) {
          return fmt::format("Listing {} '{}' {} entries{}{}", m.id, m.path, m.entries.size(), m.truncated ? " truncated" : "",
                             m.error.empty() ? "" : " error: " + m.error);
        } else if constexpr (std::is_same_v<T, M::Get>) {
          return fmt::format("Get {} '{}'", m.id, m.path);
        } else if constexpr (std::is_same_v<T, M::Offer>) {
          return fmt::format("Offer {} '{}' into '{}' {} bytes", m.id, m.name, m.into, m.size);
        } else if constexpr (std::is_same_v<T, M::Accept>) {
          return fmt::format("Accept {}", m.id);
        } else if constexpr (std::is_same_v<T, M::Chunk>) {
          // A Chunk message is written capitalised after "send", unlike a SendChunk action's
          // lowercase "chunk", so the two kinds stay apart in expected lines.
          return fmt::format("Chunk {} @{} {} bytes", m.id, m.offset, m.data.size());
        } else if constexpr (std::is_same_v<T, M::Ready>) {
          return fmt::format("Ready {} {}", m.id, m.upto);
        } else if constexpr (std::is_same_v<T, M::Done>) {
          // The digest is written in hex, the same form hex_digest gives, so a test can build the
          // expected Done line from the file's bytes.
          return fmt::format("Done {} {}", m.id, tavrik_base::to_hex(m.digest));
        } else {
          return fmt::format("Cancel {}: {}", m.id, m.detail);
        }
      },
      message.value);
}

// "send …" for a message, "chunk …" for data, "report …" for an event.
inline std::string describe(const transfer::TransferAction& action) {
  using A = transfer::TransferAction;
  if (auto* s = action.as<A::Send>()) return "send " + describe(s->message);
  if (auto* c = action.as<A::SendChunk>()) return fmt::format("chunk {} @{} {} bytes", c->id, c->offset, c->data.size());
  // Any action that is neither Send nor SendChunk is taken to be a Report.
  return "report " + describe(action.as<A::Report>()->event);
}

inline std::vector<std::string> describe(const transfer::Actions& actions) {
  std::vector<std::string> lines;
  for (const auto& a : actions) lines.push_back(describe(a));
  return lines;
}

inline std::vector<std::string> describe(const std::vector<transfer::TransferEvent>& events) {
  std::vector<std::string> lines;
  for (const auto& e : events) lines.push_back(describe(e));
  return lines;
}

}  // namespace tavrik_session::testing
