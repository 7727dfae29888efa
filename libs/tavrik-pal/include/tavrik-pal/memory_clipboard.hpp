#pragma once
// A clipboard kept in memory, the null backend's.

#include <optional>
#include <string>

#include "tavrik-pal/clipboard.hpp"

namespace tavrik_pal::clipboard {

class MemoryClipboard final : public ClipboardAccess {
 public:
  std::string_view name() const override { return "memory"; }
  std::expected<ClipboardChange, PalError> poll() override;
  std::expected<void, PalError> set_text(std::string_view text) override;

  // Stands in for another program copying text (or emptying the clipboard), so that the paths a
  // real clipboard takes when someone else changes it can be exercised. Nothing in the programs
  // calls it.
  void change_from_outside(std::optional<std::string> text) { text_ = std::move(text); }

 private:
  std::optional<std::string> text_;  // the clipboard's text
  std::optional<std::string> last_;  // the last text reported or set
};

}  // namespace tavrik_pal::clipboard
