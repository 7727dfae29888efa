/*
 * Test helpers for the null display's pictures and its capturer. `null_picture` and
 * `Pictures::shows` both place the square with `square_of`, so a decoded surface can be checked
 * against the capturer's picture for any sequence number. `Pictures` reads a `ScriptedViewer`'s
 * video messages into one decoder and tracks whether the latest picture was right.
 * `NullCaptureWrapper` forwards to a `NullCapturer` but routes `start` and each frame through two
 * hooks, which `StageCapturer` drives from a shared `Stage`. `capture_backend` and `stage_backend`
 * put such a capturer behind a platform backend whose input and clipboard still come from `inner`.
 */
#include "picture_support.hpp"

#include <cstring>

#include "tavrik-pal/null_backend.hpp"
#include "tavrik-proto/session.hpp"

namespace tavrik_session::testing {

namespace null = tavrik_pal::backend::null;
using tavrik_pal::PalError;
using tavrik_pal::capture::CaptureEvent;

namespace {

constexpr std::uint32_t W = null::NullCapturer::kWidth, H = null::NullCapturer::kHeight, S = null::NullCapturer::kSquare;
constexpr std::uint8_t kBackground = 0x20;
constexpr std::uint8_t kBlue[4] = {0xF0, 0x80, 0x20, 0xFF};

// Where the square of the picture numbered `sequence` is (every tenth call of the capturer gives
// a pointer update instead of a picture).
std::pair<std::uint32_t, std::uint32_t> square_of(std::uint64_t sequence) {
  // `k` is the number of pictures before this one, leaving out the pointer updates. For sequence
  // 25 it is 25 - 2 = 23, giving x = 184 mod (W - S) and y = 92 mod (H - S). The modulus keeps the
  // square wholly inside the screen.
  const auto k = static_cast<std::uint32_t>(sequence - sequence / 10);
  return {(8u * k) % (W - S), (4u * k) % (H - S)};
}

}  // namespace

std::vector<std::uint8_t> null_picture(std::uint64_t sequence) {
  const auto [x, y] = square_of(sequence);
  // Four bytes a pixel, and every byte, alpha included, starts as the background value.
  std::vector<std::uint8_t> pixels(std::size_t{W} * H * 4, kBackground);
  for (std::uint32_t r = 0; r < S; ++r) {
    for (std::uint32_t c = 0; c < S; ++c) std::memcpy(&pixels[((std::size_t{y} + r) * W + x + c) * 4], kBlue, 4);
  }
  return pixels;
}

std::optional<tavrik_proto::video::FrameMeta> Pictures::next(Duration timeout) {
  // One deadline for the whole loop, so skipping pointer updates cannot stretch the wait past
  // `timeout`.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto video = viewer_.next_message<tavrik_proto::session::Incoming::Video>(deadline - std::chrono::steady_clock::now());
    if (!video) return std::nullopt;
    auto* picture = video->message.as<tavrik_proto::video::VideoMessage::Frame>();
    if (!picture) continue;
    // A failed decode leaves `right` and `wrong` as they were and only sets `error`.
    if (auto painted = decoder_.decode(picture->data); !painted) {
      error = painted.error().text();
      return std::nullopt;
    }
    // `right` is set for each decoded picture, and `wrong` counts every one that did not match.
    right = shows(picture->meta.sequence);
    wrong += !right;
    return picture->meta;
  }
}

// Row by row against a background row and a square row, without building the whole picture.
bool Pictures::shows(std::uint64_t sequence) const {
  // Function-local statics, built once on the first call and reused for every picture.
  static const std::vector<std::uint8_t> background(std::size_t{W} * 4, kBackground);
  static const std::vector<std::uint8_t> square = [] {
    std::vector<std::uint8_t> row(std::size_t{S} * 4);
    for (std::uint32_t c = 0; c < S; ++c) std::memcpy(&row[std::size_t{c} * 4], kBlue, 4);
    return row;
  }();
  const auto& surface = decoder_.surface();
  // A surface of any other size is a mismatch, and checking that first keeps the row comparisons
  // below inside the buffer.
  if (decoder_.width() != W || decoder_.height() != H || surface.size() != std::size_t{W} * H * 4) return false;
  const auto [x, y] = square_of(sequence);
  for (std::uint32_t r = 0; r < H; ++r) {
    const std::uint8_t* row = surface.data() + std::size_t{r} * W * 4;
    if (r < y || r >= y + S) {
      if (std::memcmp(row, background.data(), background.size()) != 0) return false;
      continue;
    }
    // Each row through the square is compared in three pieces: background up to x, then S blue
    // pixels, then background to the row's end. `square_of` keeps x + S at or below W.
    if (std::memcmp(row, background.data(), std::size_t{x} * 4) != 0 ||
        std::memcmp(row + std::size_t{x} * 4, square.data(), square.size()) != 0 ||
        std::memcmp(row + (std::size_t{x} + S) * 4, background.data(), (std::size_t{W} - x - S) * 4) != 0) {
      return false;
    }
  }
  return true;
}

bool Pictures::settle(int most) {
  // Already right: returns without reading another picture.
  if (right) return true;
  for (int n = 0; n < most && !right; ++n) {
    if (!next()) return false;
  }
  return right;
}

std::size_t Stage::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

bool Stage::wait_starts(std::size_t count, Duration timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wake-ups and returns false only when the count is not
  // reached in time.
  return changed_.wait_for(lock, timeout, [&] { return starts_ >= count; });
}

void Stage::started() {
  std::lock_guard lock(mutex_);
  ++starts_;
  // Wakes every `wait_starts` caller, each of which checks its own count again.
  changed_.notify_all();
}

PalError locked_screen() { return PalError::PermissionDenied{"screen capture", "the screen is locked"}; }

std::expected<void, PalError> NullCaptureWrapper::start() {
  // A refused start never reaches the inner capturer, so it stays unstarted.
  if (auto refused = refuse_start()) return std::unexpected(std::move(*refused));
  return inner_.start();
}

std::expected<CaptureEvent, PalError> NullCaptureWrapper::next_frame(std::chrono::steady_clock::duration timeout) {
  auto event = inner_.next_frame(timeout);
  // Only picture events go to `touch`; errors and pointer updates pass through unchanged.
  if (auto* picture = event ? event->as<CaptureEvent::Frame>() : nullptr) touch(picture->frame);
  return event;
}

namespace {

class StageCapturer final : public NullCaptureWrapper {
 public:
  explicit StageCapturer(std::shared_ptr<Stage> stage) : stage_(std::move(stage)) {}

 private:
  std::optional<PalError> refuse_start() override {
    const bool refuse = stage_->refuse_start.load();
    // Counted whether or not this try is refused, so `wait_starts` counts refused tries too.
    stage_->started();
    if (refuse) return locked_screen();
    return std::nullopt;
  }
  void touch(tavrik_pal::frame::Frame& picture) override {
    if (!stage_->spoil_pictures.load()) return;
    // Pixels the encoder cannot reach: they live in graphics memory.
    picture.storage = tavrik_pal::frame::FrameStorage::Device{1};
    // Records which sequence was spoiled, so a test can tell later pictures from earlier ones.
    stage_->spoiled = picture.sequence;
  }

  std::shared_ptr<Stage> stage_;
};

class CaptureBackend final : public tavrik_pal::PlatformBackend {
 public:
  CaptureBackend(std::shared_ptr<const tavrik_pal::PlatformBackend> inner, CapturerMaker make)
      : inner_(std::move(inner)), make_(std::move(make)) {}
  std::string_view name() const override { return "test capture"; }
  bool is_available() const override { return true; }
  std::int32_t priority() const override { return 0; }
  // Calls `make_` on every open, so each capture start gets a fresh capturer.
  std::expected<std::unique_ptr<tavrik_pal::capture::DisplayCapturer>, PalError> open_capturer() const override {
    return make_();
  }
  std::expected<std::unique_ptr<tavrik_pal::input::InputInjector>, PalError> open_injector() const override {
    return inner_->open_injector();
  }
  std::expected<std::unique_ptr<tavrik_pal::clipboard::ClipboardAccess>, PalError> open_clipboard() const override {
    return inner_->open_clipboard();
  }

 private:
  std::shared_ptr<const tavrik_pal::PlatformBackend> inner_;
  CapturerMaker make_;
};

}  // namespace

std::shared_ptr<tavrik_pal::PlatformBackend> capture_backend(std::shared_ptr<const tavrik_pal::PlatformBackend> inner,
                                                             CapturerMaker make) {
  return std::make_shared<CaptureBackend>(std::move(inner), std::move(make));
}

std::shared_ptr<tavrik_pal::PlatformBackend> stage_backend(std::shared_ptr<const tavrik_pal::PlatformBackend> inner,
                                                           std::shared_ptr<Stage> stage) {
  // The lambda holds the shared `Stage`, so every capturer it makes reports to the one the test
  // holds.
  return capture_backend(std::move(inner), [stage] { return std::make_unique<StageCapturer>(stage); });
}

}  // namespace tavrik_session::testing
