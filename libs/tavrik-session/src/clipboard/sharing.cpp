#include "tavrik-session/clipboard/sharing.hpp"

#include <utility>

#include <fmt/format.h>

#include "tavrik-proto/session.hpp"

namespace tavrik_session::clipboard {
namespace {

using tavrik_pal::clipboard::ClipboardChange;

// 1048576 → "1,048,576".
std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

Sharing Sharing::open(const tavrik_pal::PlatformBackend& backend) {
  auto clipboard = backend.open_clipboard();
  return Sharing(clipboard ? std::move(*clipboard) : nullptr);
}

void Sharing::set_permitted(bool permitted) {
  if (permitted == permitted_) return;
  permitted_ = permitted;
  last_text_.reset();
  last_look_.reset();
}

Look Sharing::look(Clock::time_point now) {
  if (!permitted_ || !clipboard_) return Look::Nothing{};
  // A clock that went back counts as too soon too.
  if (last_look_ && now < *last_look_ + look_interval) return Look::Nothing{};
  last_look_ = now;

  auto change = clipboard_->poll();
  if (!change) {
    if (problem_reported_) return Look::Nothing{};
    problem_reported_ = true;
    return Look::Problem{fmt::format("the clipboard could not be read: {}", change.error().text())};
  }
  problem_reported_ = false;
  if (change->is<ClipboardChange::Cleared>()) last_text_.reset();
  auto* text = change->as<ClipboardChange::Text>();
  if (!text || text->text == last_text_) return Look::Nothing{};

  last_text_ = std::move(text->text);
  // The other end would end the whole session over a text above its limit: such a text is
  // reported once and, being remembered, not tried again until the clipboard changes.
  if (last_text_->size() > tavrik_proto::session::kMaxClipboardText) {
    return Look::Problem{fmt::format("the clipboard text is too large to share ({} bytes; the limit is {})",
                                     grouped(last_text_->size()),
                                     grouped(tavrik_proto::session::kMaxClipboardText))};
  }
  return Look::Send{*last_text_};
}

std::optional<std::string> Sharing::apply(const std::string& text) {
  if (!permitted_ || text == last_text_ || !clipboard_) return std::nullopt;
  if (auto set = clipboard_->set_text(text); !set) {
    // However the other end's texts alternate (one taken already is not even tried), a run of
    // refusals is one problem: it is over only once a text is set.
    if (std::exchange(refusal_reported_, true)) return std::nullopt;
    return fmt::format("the clipboard could not be set: {}", set.error().text());
  }
  refusal_reported_ = false;
  last_text_ = text;
  return std::nullopt;
}

}  // namespace tavrik_session::clipboard
