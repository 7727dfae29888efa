#pragma once
// The null backend touches no desktop: a synthetic 1920 × 1080 display on which a blue square moves
// diagonally over a dark grey background, an injector that records what it is told, and a clipboard
// kept in memory. With it everything else can be built and exercised end to end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tavrik-pal/backend.hpp"
#include "tavrik-pal/capture.hpp"
#include "tavrik-pal/injector.hpp"

namespace tavrik_pal::backend::null {

class NullBackend final : public PlatformBackend {
 public:
  std::string_view name() const override { return "null"; }
  bool is_available() const override { return true; }
  std::int32_t priority() const override { return -10000; }
  std::expected<std::unique_ptr<capture::DisplayCapturer>, PalError> open_capturer() const override;
  std::expected<std::unique_ptr<input::InputInjector>, PalError> open_injector() const override;
  std::expected<std::unique_ptr<clipboard::ClipboardAccess>, PalError> open_clipboard() const override;
};

// Every tenth call of next_frame gives no picture but a pointer update (or Idle when cursor updates
// are off); the other calls each give a picture with the square one step further and damage that
// covers the square drawn before and the new one.
class NullCapturer final : public capture::DisplayCapturer {
 public:
  static constexpr std::uint32_t kWidth = 1920;
  static constexpr std::uint32_t kHeight = 1080;
  static constexpr std::uint32_t kSquare = 64;

  NullCapturer();

  std::string_view backend_name() const override { return "null"; }
  capture::CaptureCapabilities capabilities() const override;
  std::expected<std::vector<capture::CaptureTarget>, PalError> enumerate() override;
  std::expected<void, PalError> select(const capture::TargetId& id) override;
  const capture::CaptureTarget* current_target() const override;
  std::expected<void, PalError> configure(const capture::CaptureConfig& config) override;
  std::expected<void, PalError> start() override;
  // The wait is not used: the answer is immediate.
  std::expected<capture::CaptureEvent, PalError> next_frame(std::chrono::steady_clock::duration timeout) override;
  std::expected<void, PalError> stop() override;
  std::expected<void, PalError> request_full_frame() override;
  // Keeps a few pictures it made for later ones: a later picture then costs two squares painted
  // instead of a whole display filled.
  void recycle(frame::Frame used) override;

  const capture::CaptureConfig& config() const { return config_; }
  // Pictures kept for reuse.
  std::size_t spares() const { return spares_.size(); }

 private:
  // Pixels that hold the background and the square of one picture.
  struct Spare {
    std::vector<std::uint8_t> pixels;
    frame::Rect square;
  };
  static constexpr std::size_t kMostSpares = 3;  // a picture made, one waiting, one being encoded

  std::vector<capture::CaptureTarget> displays_;
  std::optional<capture::CaptureTarget> selected_;
  capture::CaptureConfig config_;
  std::uint64_t calls_ = 0;     // next_frame calls that found the capturer running
  std::uint32_t pictures_ = 0;  // pictures made; wraps like the square's arithmetic
  std::optional<frame::Rect> last_square_;
  bool running_ = false;
  bool full_frame_requested_ = false;
  std::vector<Spare> spares_;
};

// Performs nothing; keeps what is held and a log of the events, including those release_all makes.
// The log keeps the newest events only: a host runs for days and a viewer may send input as fast
// as its link carries it, so a log of everything would grow for as long as the host runs.
class NullInjector final : public input::InputInjector {
 public:
  // The log holds at least this many of the newest events (all of them until there are more), and
  // never twice as many. A typed text may be 4 KiB, so the log stays within tens of megabytes.
  static constexpr std::size_t kLogKept = 4096;

  std::string_view backend_name() const override { return "null"; }
  input::InputCapabilities capabilities() const override;
  void set_keyboard_mode(input::KeyboardMode mode) override { mode_ = mode; }
  input::KeyboardMode keyboard_mode() const override { return mode_; }
  std::expected<frame::Rect, PalError> pointer_bounds() const override;
  std::expected<void, PalError> inject(const input::InputEvent& event) override;
  std::expected<void, PalError> release_all() override;
  const input::HeldInput& pressed() const override { return held_; }

  // The events performed, in order: every one of them, or the newest (at least `kLogKept`).
  const std::vector<input::InputEvent>& log() const { return log_; }
  // How many events were performed in all, those no longer in the log included.
  std::uint64_t logged() const { return logged_; }
  // The events the latest release_all made.
  const std::vector<input::InputEvent>& last_release() const { return last_release_; }

 private:
  input::HeldInput held_;
  void append_to_log(std::span<const input::InputEvent> events);

  std::vector<input::InputEvent> log_;
  std::uint64_t logged_ = 0;
  std::vector<input::InputEvent> last_release_;
  input::KeyboardMode mode_ = input::KeyboardMode::Translated;
};

}  // namespace tavrik_pal::backend::null
