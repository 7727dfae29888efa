#pragma once
// Keeps the clipboards of the two ends of a session in step, one text at a time. The session loop
// asks `look` regularly whether the local clipboard holds a new text to send, and hands `apply`
// every text the other end sends. The last text either way is remembered, so a text that came
// from the other end is never sent back; a clipboard that cannot be read is reported once until
// reading works again, and one that refuses the other end's texts once until it takes one. Owned
// by one session loop; no locking.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tavrik-base/alternatives.hpp"
#include "tavrik-pal/backend.hpp"
#include "tavrik-pal/clipboard.hpp"

namespace tavrik_session::clipboard {

// What one look found.
struct Look : tavrik_base::Alternatives<Look> {
  struct Nothing {
    friend bool operator==(const Nothing&, const Nothing&) = default;
  };
  // A new local text for the other end.
  struct Send {
    std::string text;
    friend bool operator==(const Send&, const Send&) = default;
  };
  // A line for the console.
  struct Problem {
    std::string text;
    friend bool operator==(const Problem&, const Problem&) = default;
  };

  using Value = std::variant<Nothing, Send, Problem>;
  static_assert(std::variant_size_v<Value> == 3);
  Value value;

  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, Look> && std::is_constructible_v<Value, Kind &&>)
  Look(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  friend bool operator==(const Look&, const Look&) = default;
};

class Sharing {
 public:
  using Clock = std::chrono::steady_clock;
  // The clipboard is read at most once in this long, however often `look` is called.
  static constexpr std::chrono::milliseconds look_interval{500};

  // Over `backend`'s clipboard; a clipboard that cannot be opened leaves sharing off, silently.
  static Sharing open(const tavrik_pal::PlatformBackend& backend);
  // Never reads, sets or reports anything: a session that does not share the clipboard.
  static Sharing disabled() { return Sharing(nullptr); }
  explicit Sharing(std::unique_ptr<tavrik_pal::clipboard::ClipboardAccess> clipboard)
      : clipboard_(std::move(clipboard)) {}

  // Reads the local clipboard when sharing is permitted and the last read is 500 ms old: a new
  // text to send, a problem to report, or nothing. A text too long for the other end to take is
  // reported instead, once, and remembered so that it is not tried again.
  Look look(Clock::time_point now);
  // Sets the local clipboard to a text from the other end; gives the problem to report when that
  // failed and the failure before it did not (a run of refusals is reported once, however the
  // texts alternate, until a text is set). A refused text is not taken as seen.
  std::optional<std::string> apply(const std::string& text);

  bool permitted() const { return permitted_; }
  // Whether sharing may happen now. A change forgets the last text and the last read, so the
  // next look reads at once and sends the current text even if it was seen before.
  void set_permitted(bool permitted);
  bool has_clipboard() const { return clipboard_ != nullptr; }

 private:
  std::unique_ptr<tavrik_pal::clipboard::ClipboardAccess> clipboard_;
  std::optional<std::string> last_text_;  // the last text seen here or set from the other end
  std::optional<Clock::time_point> last_look_;
  bool permitted_ = false;
  bool problem_reported_ = false;  // a read failure was reported and no read has worked since
  bool refusal_reported_ = false;  // a failure to set was reported and no text has been set since
};

}  // namespace tavrik_session::clipboard
