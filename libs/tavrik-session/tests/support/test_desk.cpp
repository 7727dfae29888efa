/*
 * Turns one shared TestDesk into a platform backend. DeskBackend hands out a DeskInjector and a
 * DeskClipboard that pass every injection, release, poll and write on to the desk, while the
 * picture comes from the null backend. The desk keeps all its state under one mutex. `inject` and
 * `set_text` append to its logs and notify a single condition variable, which `wait_injected` and
 * `wait_set` both wait on, each with its own predicate. Failures the test arranges are checked
 * inside those same locked calls, so a setting made on the test's thread applies to the session's
 * next call.
 */
#include "support/test_desk.hpp"

#include "tavrik-pal/null_backend.hpp"

namespace tavrik_session::testing {
namespace {

namespace input = tavrik_pal::input;
namespace clip = tavrik_pal::clipboard;
using Lock = std::unique_lock<std::mutex>;

class DeskInjector final : public input::InputInjector {
 public:
  explicit DeskInjector(std::shared_ptr<TestDesk> desk) : desk_(std::move(desk)) {}
  std::string_view backend_name() const override { return "test"; }
  input::InputCapabilities capabilities() const override { return {true, true, true, true, true, false}; }
  // The mode is only stored; it does not change what is injected.
  void set_keyboard_mode(input::KeyboardMode mode) override { mode_ = mode; }
  input::KeyboardMode keyboard_mode() const override { return mode_; }
  std::expected<tavrik_pal::frame::Rect, PalError> pointer_bounds() const override {
    // Fixed bounds, whatever the picture is.
    return tavrik_pal::frame::Rect{0, 0, 1920, 1080};
  }
  std::expected<void, PalError> inject(const InputEvent& event) override {
    // `pressed()` reports `held_`, which nothing in this class changes.
    return desk_->inject(InputMessage::Event{event});
  }
  // Logged as a ReleaseAll entry; the refusal hook looks only at events, so releases are never
  // refused.
  std::expected<void, PalError> release_all() override { return desk_->inject(InputMessage::ReleaseAll{}); }
  const input::HeldInput& pressed() const override { return held_; }

 private:
  std::shared_ptr<TestDesk> desk_;
  input::HeldInput held_;
  input::KeyboardMode mode_ = input::KeyboardMode::Translated;
};

class DeskClipboard final : public clip::ClipboardAccess {
 public:
  explicit DeskClipboard(std::shared_ptr<TestDesk> desk) : desk_(std::move(desk)) {}
  std::string_view name() const override { return "test"; }
  std::expected<clip::ClipboardChange, PalError> poll() override {
    auto polled = desk_->poll();
    // Maps the desk's answer: an error stays an error, no change gives Unchanged, a change to
    // nothing gives Cleared, and a change to text gives that Text.
    if (polled.error) return std::unexpected(std::move(*polled.error));
    if (!polled.changed) return clip::ClipboardChange::Unchanged{};
    if (!*polled.changed) return clip::ClipboardChange::Cleared{};
    return clip::ClipboardChange::Text{std::move(**polled.changed)};
  }
  std::expected<void, PalError> set_text(std::string_view text) override { return desk_->set_text(std::string(text)); }

 private:
  std::shared_ptr<TestDesk> desk_;
};

class DeskBackend final : public tavrik_pal::PlatformBackend {
 public:
  explicit DeskBackend(std::shared_ptr<TestDesk> desk) : desk_(std::move(desk)) {}
  std::string_view name() const override { return "test"; }
  bool is_available() const override { return true; }
  std::int32_t priority() const override { return 0; }
  std::expected<std::unique_ptr<tavrik_pal::capture::DisplayCapturer>, PalError> open_capturer() const override {
    // A fresh null backend is made for each capturer opened.
    return tavrik_pal::backend::null::NullBackend().open_capturer();
  }
  std::expected<std::unique_ptr<input::InputInjector>, PalError> open_injector() const override {
    // Taking the failure clears it, so only the next open fails and later opens succeed.
    if (auto failure = desk_->take_open_failure()) return std::unexpected(std::move(*failure));
    return std::make_unique<DeskInjector>(desk_);
  }
  std::expected<std::unique_ptr<clip::ClipboardAccess>, PalError> open_clipboard() const override {
    return std::make_unique<DeskClipboard>(desk_);
  }

 private:
  std::shared_ptr<TestDesk> desk_;
};

}  // namespace

std::vector<InputMessage> TestDesk::injected() const {
  Lock lock(mutex_);
  return injected_;
}

std::vector<DeskClock::time_point> TestDesk::injected_at() const {
  Lock lock(mutex_);
  return injected_at_;
}

std::size_t TestDesk::releases() const {
  Lock lock(mutex_);
  std::size_t n = 0;
  // Counts only the ReleaseAll entries, leaving events out.
  for (const auto& m : injected_) n += m.is<InputMessage::ReleaseAll>();
  return n;
}

bool TestDesk::wait_injected(std::size_t count, std::chrono::nanoseconds timeout) const {
  Lock lock(mutex_);
  // The predicate is checked under the lock before any wait, so entries logged before the call
  // count. Wake-ups from `set_text` on the shared condition variable just recheck it.
  return changed_.wait_for(lock, timeout, [&] { return injected_.size() >= count; });
}

void TestDesk::refuse_when(std::function<std::optional<PalError>(const InputEvent&)> refuse) {
  Lock lock(mutex_);
  refuse_ = std::move(refuse);
}

void TestDesk::fail_injector_open(PalError error) {
  Lock lock(mutex_);
  open_failure_ = std::move(error);
}

std::optional<PalError> TestDesk::take_open_failure() {
  Lock lock(mutex_);
  // Clears the failure while returning it.
  return std::exchange(open_failure_, std::nullopt);
}

std::expected<void, PalError> TestDesk::inject(const InputMessage& message) {
  Lock lock(mutex_);
  // Only events are offered to the hook. A refused event is neither logged nor timestamped.
  if (const auto* event = message.as<InputMessage::Event>(); event && refuse_) {
    if (auto refusal = refuse_(event->event)) return std::unexpected(std::move(*refusal));
  }
  injected_.push_back(message);
  // Both logs grow together, so entry i of `injected_at_` is the time of entry i of `injected_`.
  injected_at_.push_back(DeskClock::now());
  changed_.notify_all();
  return {};
}

void TestDesk::copy(std::optional<std::string> text) {
  Lock lock(mutex_);
  clipboard_ = std::move(text);
  // The flag is set even when the text is unchanged, so the next poll still reports a copy.
  copied_ = true;
}

std::vector<std::string> TestDesk::set_texts() const {
  Lock lock(mutex_);
  return set_texts_;
}

bool TestDesk::wait_set(std::size_t count, std::chrono::nanoseconds timeout) const {
  Lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return set_texts_.size() >= count; });
}

std::size_t TestDesk::reads() const {
  Lock lock(mutex_);
  return reads_;
}

void TestDesk::fail_reads(std::optional<PalError> error) {
  Lock lock(mutex_);
  read_failure_ = std::move(error);
}

void TestDesk::fail_writes(std::optional<PalError> error) {
  Lock lock(mutex_);
  write_failure_ = std::move(error);
}

TestDesk::Poll TestDesk::poll() {
  Lock lock(mutex_);
  // Counted even when the read fails or finds no change.
  ++reads_;
  // A read failure takes precedence over a pending copy and leaves `copied_` set, so the copy is
  // reported once the failure is switched off.
  if (read_failure_) return {read_failure_, std::nullopt};
  // The flag is cleared here, so each copy is reported by exactly one poll.
  if (!std::exchange(copied_, false)) return {};
  return {std::nullopt, clipboard_};
}

void TestDesk::refuse_texts_when(std::function<std::optional<PalError>(const std::string&)> refuse) {
  Lock lock(mutex_);
  refuse_text_ = std::move(refuse);
}

std::expected<void, PalError> TestDesk::set_text(std::string text) {
  Lock lock(mutex_);
  // The write failure is checked before the refusal hook. In either case the clipboard and the log
  // are left as they were.
  if (write_failure_) return std::unexpected(*write_failure_);
  if (refuse_text_) {
    if (auto refusal = refuse_text_(text)) return std::unexpected(std::move(*refusal));
  }
  // `copied_` is not set, so a poll never reports the session's own write back to it.
  clipboard_ = text;
  set_texts_.push_back(std::move(text));
  changed_.notify_all();
  return {};
}

std::shared_ptr<tavrik_pal::PlatformBackend> desk_backend(std::shared_ptr<TestDesk> desk) {
  return std::make_shared<DeskBackend>(std::move(desk));
}

}  // namespace tavrik_session::testing
