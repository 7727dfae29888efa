#include "picture_support.hpp"

#include <cstring>

#include "tavrik-pal/null_backend.hpp"
#include "tavrik-proto/session.hpp"

namespace tavrik_session::testing {

namespace null = tavrik_pal::backend::null;
using tavrik_pal::PalError;
using tavrik_pal::capture::CaptureEvent;

std::vector<std::uint8_t> null_picture(std::uint64_t sequence) {
  constexpr std::uint32_t W = null::NullCapturer::kWidth, H = null::NullCapturer::kHeight, S = null::NullCapturer::kSquare;
  constexpr std::uint8_t blue[4] = {0xF0, 0x80, 0x20, 0xFF};
  // Every tenth call of the capturer gives a pointer update instead of a picture.
  const auto k = static_cast<std::uint32_t>(sequence - sequence / 10);
  const std::uint32_t x = (8u * k) % (W - S), y = (4u * k) % (H - S);
  std::vector<std::uint8_t> pixels(std::size_t{W} * H * 4, 0x20);
  for (std::uint32_t r = 0; r < S; ++r) {
    for (std::uint32_t c = 0; c < S; ++c) std::memcpy(&pixels[((std::size_t{y} + r) * W + x + c) * 4], blue, 4);
  }
  return pixels;
}

std::optional<tavrik_proto::video::FrameMeta> Pictures::next(Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto video = viewer_.next_message<tavrik_proto::session::Incoming::Video>(deadline - std::chrono::steady_clock::now());
    if (!video) return std::nullopt;
    auto* picture = video->message.as<tavrik_proto::video::VideoMessage::Frame>();
    if (!picture) continue;
    if (auto painted = decoder_.decode(picture->data); !painted) {
      error = painted.error().text();
      return std::nullopt;
    }
    right = shows(picture->meta.sequence);
    wrong += !right;
    return picture->meta;
  }
}

bool Pictures::shows(std::uint64_t sequence) const { return decoder_.surface() == null_picture(sequence); }

bool Pictures::settle(int most) {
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
  return changed_.wait_for(lock, timeout, [&] { return starts_ >= count; });
}

void Stage::started() {
  std::lock_guard lock(mutex_);
  ++starts_;
  changed_.notify_all();
}

PalError locked_screen() { return PalError::PermissionDenied{"screen capture", "the screen is locked"}; }

namespace {

class StageCapturer final : public tavrik_pal::capture::DisplayCapturer {
 public:
  explicit StageCapturer(std::shared_ptr<Stage> stage) : stage_(std::move(stage)) {}
  std::string_view backend_name() const override { return "stage"; }
  tavrik_pal::capture::CaptureCapabilities capabilities() const override { return inner_.capabilities(); }
  std::expected<std::vector<tavrik_pal::capture::CaptureTarget>, PalError> enumerate() override {
    return inner_.enumerate();
  }
  std::expected<void, PalError> select(const tavrik_pal::capture::TargetId& id) override { return inner_.select(id); }
  const tavrik_pal::capture::CaptureTarget* current_target() const override { return inner_.current_target(); }
  std::expected<void, PalError> configure(const tavrik_pal::capture::CaptureConfig& c) override {
    return inner_.configure(c);
  }
  std::expected<void, PalError> start() override {
    const bool refuse = stage_->refuse_start.load();
    stage_->started();
    if (refuse) return std::unexpected(locked_screen());
    return inner_.start();
  }
  std::expected<CaptureEvent, PalError> next_frame(std::chrono::steady_clock::duration timeout) override {
    auto event = inner_.next_frame(timeout);
    if (auto* picture = event ? event->as<CaptureEvent::Frame>() : nullptr;
        picture && stage_->spoil_pictures.load()) {
      // Pixels the encoder cannot reach: they live in graphics memory.
      picture->frame.storage = tavrik_pal::frame::FrameStorage::Device{1};
      stage_->spoiled = picture->frame.sequence;
    }
    return event;
  }
  std::expected<void, PalError> stop() override { return inner_.stop(); }
  std::expected<void, PalError> request_full_frame() override { return inner_.request_full_frame(); }
  void recycle(tavrik_pal::frame::Frame used) override { inner_.recycle(std::move(used)); }

 private:
  std::shared_ptr<Stage> stage_;
  null::NullCapturer inner_;
};

class StageBackend final : public tavrik_pal::PlatformBackend {
 public:
  StageBackend(std::shared_ptr<const tavrik_pal::PlatformBackend> inner, std::shared_ptr<Stage> stage)
      : inner_(std::move(inner)), stage_(std::move(stage)) {}
  std::string_view name() const override { return "stage"; }
  bool is_available() const override { return true; }
  std::int32_t priority() const override { return 0; }
  std::expected<std::unique_ptr<tavrik_pal::capture::DisplayCapturer>, PalError> open_capturer() const override {
    return std::make_unique<StageCapturer>(stage_);
  }
  std::expected<std::unique_ptr<tavrik_pal::input::InputInjector>, PalError> open_injector() const override {
    return inner_->open_injector();
  }
  std::expected<std::unique_ptr<tavrik_pal::clipboard::ClipboardAccess>, PalError> open_clipboard() const override {
    return inner_->open_clipboard();
  }

 private:
  std::shared_ptr<const tavrik_pal::PlatformBackend> inner_;
  std::shared_ptr<Stage> stage_;
};

}  // namespace

std::shared_ptr<tavrik_pal::PlatformBackend> stage_backend(std::shared_ptr<const tavrik_pal::PlatformBackend> inner,
                                                           std::shared_ptr<Stage> stage) {
  return std::make_shared<StageBackend>(std::move(inner), std::move(stage));
}

}  // namespace tavrik_session::testing
