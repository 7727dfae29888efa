/*
 * A synthetic backend with no real hardware. Its capturer paints a blue square on a flat
 * background into one 32-bit BGRA display, moving the square with each picture. The damage covers
 * the square's old and new places. Every tenth call gives a pointer state or an idle event instead
 * of a picture. Buffers handed back through recycle are reused after the old square is painted
 * over. Its injector accepts every event, tracks which keys, buttons and touches are held so that
 * release_all can let them go, and keeps a bounded log of what it received.
 */
#include "tavrik-pal/null_backend.hpp"

#include <algorithm>
#include <cstring>

#include "tavrik-pal/memory_clipboard.hpp"

namespace tavrik_pal::backend::null {

using capture::CaptureEvent;
using frame::Rect;

std::expected<std::unique_ptr<capture::DisplayCapturer>, PalError> NullBackend::open_capturer() const {
  return std::make_unique<NullCapturer>();
}

std::expected<std::unique_ptr<input::InputInjector>, PalError> NullBackend::open_injector() const {
  return std::make_unique<NullInjector>();
}

std::expected<std::unique_ptr<clipboard::ClipboardAccess>, PalError> NullBackend::open_clipboard() const {
  return std::make_unique<clipboard::MemoryClipboard>();
}

// ---- capturer ----

namespace {

// Four bytes per pixel and no row padding, so a row's byte offset is its index times this.
constexpr std::uint64_t kStride = std::uint64_t{NullCapturer::kWidth} * 4;
constexpr std::uint8_t kBackground = 0x20;                    // every byte: B, G, R and A
constexpr std::uint8_t kBlue[4] = {0xF0, 0x80, 0x20, 0xFF};  // B, G, R, A

// The square of the k-th picture.
Rect square_of(std::uint32_t k) {
  // The square moves 8 pixels right and 4 down per picture, and wraps modulo the display size
  // minus the square, so it never crosses an edge; k = 1 gives (8, 4).
  return Rect{static_cast<std::int32_t>((8u * k) % (NullCapturer::kWidth - NullCapturer::kSquare)),
              static_cast<std::int32_t>((4u * k) % (NullCapturer::kHeight - NullCapturer::kSquare)),
              NullCapturer::kSquare, NullCapturer::kSquare};
}

void paint_square(std::vector<std::uint8_t>& pixels, const Rect& square, bool blue) {
  // One row of the square is built once and then copied into each of its rows.
  std::uint8_t row[NullCapturer::kSquare * 4];
  if (blue) {
    for (std::uint32_t i = 0; i < NullCapturer::kSquare; ++i) std::memcpy(row + 4 * i, kBlue, 4);
  } else {
    std::memset(row, kBackground, sizeof row);
  }
  for (std::uint32_t r = 0; r < NullCapturer::kSquare; ++r) {
    // Byte offset of the square's row r: the pixel row (y + r) times the stride, plus 4 bytes per
    // pixel of x.
    std::memcpy(pixels.data() + (square.y + r) * kStride + square.x * 4, row, sizeof row);
  }
}

}  // namespace

NullCapturer::NullCapturer()
    : displays_{capture::CaptureTarget{capture::TargetId{"null:display:0"}, "Synthetic Display",
                                       Rect{0, 0, kWidth, kHeight}, 1.0f, true}} {}

capture::CaptureCapabilities NullCapturer::capabilities() const {
  capture::CaptureCapabilities caps;
  caps.damage_tracking = true;
  caps.cursor_as_metadata = true;
  return caps;
}

std::expected<std::vector<capture::CaptureTarget>, PalError> NullCapturer::enumerate() { return displays_; }

std::expected<void, PalError> NullCapturer::select(const capture::TargetId& id) {
  // A display can only be chosen while stopped; an unknown id is TargetLost.
  if (running_) return std::unexpected(PalError::InvalidState{"select", "running"});
  for (const auto& display : displays_) {
    if (display.id == id) {
      selected_ = display;
      return {};
    }
  }
  return std::unexpected(PalError::TargetLost{});
}

const capture::CaptureTarget* NullCapturer::current_target() const { return selected_ ? &*selected_ : nullptr; }

std::expected<void, PalError> NullCapturer::configure(const capture::CaptureConfig& config) {
  if (config.max_fps == 0) return std::unexpected(PalError::InvalidArgument{"max_fps", "must be at least 1"});
  config_ = config;
  return {};
}

std::expected<void, PalError> NullCapturer::start() {
  if (!selected_) return std::unexpected(PalError::InvalidState{"start", "no target selected"});
  running_ = true;
  // The first picture after start carries whole-display damage.
  full_frame_requested_ = true;
  return {};
}

// The wait is ignored: each call answers at once.
std::expected<CaptureEvent, PalError> NullCapturer::next_frame(std::chrono::steady_clock::duration) {
  if (!running_) return std::unexpected(PalError::InvalidState{"next_frame", "stopped"});

  ++calls_;
  // Calls 10, 20, … make no picture and do not advance the picture count: calls 1–9 make pictures
  // 1–9, call 10 gives a pointer state or Idle, and call 11 makes picture 10.
  if (calls_ % 10 == 0) {
    if (!config_.cursor_updates) return CaptureEvent::Idle{};
    capture::CursorState cursor;
    // The product is taken in 64 bits before the modulo, so a large picture count cannot wrap in
    // 32 bits.
    cursor.position = {static_cast<std::int32_t>((std::uint64_t{3} * pictures_) % kWidth), 540};
    cursor.visible = true;
    cursor.shape_id = 1;
    return CaptureEvent::Cursor{std::move(cursor)};
  }

  const std::uint32_t k = ++pictures_;
  const Rect square = square_of(k);

  frame::DamageSet damage;
  if (full_frame_requested_) {
    full_frame_requested_ = false;
    damage.make_whole();
  } else {
    if (last_square_) damage.push(*last_square_);
    damage.push(square);
  }
  last_square_ = square;

  std::vector<std::uint8_t> pixels;
  if (spares_.empty()) {
    pixels.assign(kStride * kHeight, kBackground);
  } else {
    // A reused buffer still holds the blue square it was delivered with; painting that square back
    // to background leaves only the new square blue.
    pixels = std::move(spares_.back().pixels);
    paint_square(pixels, spares_.back().square, false);
    spares_.pop_back();
  }
  paint_square(pixels, square, true);

  frame::Frame picture;
  picture.storage = frame::FrameStorage::Cpu{std::move(pixels), kStride};
  picture.damage = std::move(damage);
  picture.captured_at = std::chrono::steady_clock::now();
  // The sequence is the call count, not the picture count; recycle relies on this to tell which
  // square a picture holds.
  picture.sequence = calls_;
  picture.area = Rect{0, 0, kWidth, kHeight};
  picture.scale = 1.0f;
  picture.format = frame::PixelFormat::Bgra8;
  return CaptureEvent::Frame{std::move(picture)};
}

std::expected<void, PalError> NullCapturer::stop() {
  running_ = false;
  // Forgetting the old square keeps it out of the damage after a restart.
  last_square_.reset();
  return {};
}

std::expected<void, PalError> NullCapturer::request_full_frame() {
  full_frame_requested_ = true;
  return {};
}

void NullCapturer::recycle(frame::Frame used) {
  auto* cpu = used.storage.cpu();
  // Only a picture of this display: its sequence (the call that made it) says which square it
  // holds, since the tenth calls make none.
  if (spares_.size() == kMostSpares || cpu == nullptr || cpu->stride != kStride ||
      cpu->bytes.size() != kStride * kHeight || used.area != Rect{0, 0, kWidth, kHeight} ||
      used.format != frame::PixelFormat::Bgra8 || used.sequence % 10 == 0) {
    return;
  }
  // Removes the tenth calls that made no picture: sequence 11 gives picture 10, and sequence 9
  // gives 9.
  const auto k = static_cast<std::uint32_t>(used.sequence - used.sequence / 10);
  spares_.push_back(Spare{std::move(cpu->bytes), square_of(k)});
}

// ---- injector ----

namespace {

template <class T>
void hold(std::vector<T>& held, const T& item) {
  // A repeated Down is held only once.
  if (std::find(held.begin(), held.end(), item) == held.end()) held.push_back(item);
}

template <class T>
void let_go(std::vector<T>& held, const T& item) {
  // Every copy is removed; letting go of something not held changes nothing.
  std::erase(held, item);
}

}  // namespace

input::InputCapabilities NullInjector::capabilities() const {
  input::InputCapabilities caps;
  caps.keyboard = true;
  caps.absolute_pointer = true;
  caps.relative_pointer = true;
  caps.touch = true;
  caps.text_entry = true;
  return caps;
}

std::expected<frame::Rect, PalError> NullInjector::pointer_bounds() const {
  return Rect{0, 0, NullCapturer::kWidth, NullCapturer::kHeight};
}

std::expected<void, PalError> NullInjector::inject(const input::InputEvent& event) {
  using input::InputEvent;
  using input::KeyState;
  if (const auto* key = event.as<InputEvent::Key>()) {
    auto id = input::KeyId::of(key->stroke);
    // A stroke with no KeyId is neither held nor logged; the answer is whatever check_stroke says
    // about it.
    if (!id) return input::check_stroke(key->stroke);
    if (key->stroke.state == KeyState::Down) {
      hold(held_.keys, *id);
    } else {
      let_go(held_.keys, *id);
    }
  } else if (const auto* button = event.as<InputEvent::PointerButton>()) {
    if (button->state == KeyState::Down) {
      hold(held_.buttons, button->button);
    } else {
      let_go(held_.buttons, button->button);
    }
  } else if (const auto* touch = event.as<InputEvent::Touch>()) {
    switch (touch->phase) {
      case input::TouchPhase::Begin: hold(held_.touches, touch->point.id); break;
      case input::TouchPhase::End:
      case input::TouchPhase::Cancel: let_go(held_.touches, touch->point.id); break;
      // Updates change nothing held, but they are still logged.
      case input::TouchPhase::Update: break;
    }
  }
  append_to_log(std::span(&event, 1));
  return {};
}

void NullInjector::append_to_log(std::span<const input::InputEvent> events) {
  // Trimmed in halves, so that each event is moved at most once on average.
  if (log_.size() + events.size() > 2 * kLogKept) {
    const std::size_t keep = std::min(log_.size(), kLogKept);
    log_.erase(log_.begin(), log_.end() - static_cast<std::ptrdiff_t>(keep));
  }
  log_.insert(log_.end(), events.begin(), events.end());
  // Counts every event ever logged, including those trimmed away.
  logged_ += events.size();
}

std::expected<void, PalError> NullInjector::release_all() {
  using input::InputEvent;
  // Releases go out as buttons, then touches cancelled at relative (0, 0), then keys. They are
  // logged as one batch and kept in last_release_, and the held sets are emptied.
  last_release_.clear();
  for (input::PointerButton button : held_.buttons) {
    last_release_.push_back(InputEvent::PointerButton{button, input::KeyState::Up, std::nullopt});
  }
  for (std::uint32_t contact : held_.touches) {
    last_release_.push_back(InputEvent::Touch{
        input::TouchPoint{contact, input::PointerPosition::Relative{0, 0}, 0.0f}, input::TouchPhase::Cancel});
  }
  for (const input::KeyId& key : held_.keys) {
    last_release_.push_back(InputEvent::Key{key.stroke(input::KeyState::Up)});
  }
  append_to_log(last_release_);
  held_ = {};
  return {};
}

}  // namespace tavrik_pal::backend::null
