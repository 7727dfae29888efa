/*
 * Keeps clipboard text in memory; poll reports a change only when the text differs from what it
 * last reported, and set_text counts its own text as already reported.
 */
#include "tavrik-pal/memory_clipboard.hpp"

namespace tavrik_pal::clipboard {

std::expected<ClipboardChange, PalError> MemoryClipboard::poll() {
  if (!text_) {
    if (!last_) return ClipboardChange::Unchanged{};
    last_.reset();
    return ClipboardChange::Cleared{};
  }
  if (last_ == text_) return ClipboardChange::Unchanged{};
  last_ = text_;
  return ClipboardChange::Text{*text_};
}

std::expected<void, PalError> MemoryClipboard::set_text(std::string_view text) {
  text_ = std::string(text);
  last_ = text_;
  return {};
}

}  // namespace tavrik_pal::clipboard
