#pragma once
// What the picture tests share: the null display's picture for a sequence number, a decoder
// behind a scripted viewer, and a capture stage whose capturer the test can make fail.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/scripted_viewer.hpp"
#include "tavrik-codec/decoder.hpp"
#include "tavrik-pal/backend.hpp"
#include "tavrik-pal/null_backend.hpp"
#include "tavrik-proto/video.hpp"

namespace tavrik_session::testing {

// The null display as its capturer painted it for the picture numbered `sequence`.
std::vector<std::uint8_t> null_picture(std::uint64_t sequence);

// Decodes every picture a scripted viewer receives (pointer updates are passed over).
class Pictures {
 public:
  explicit Pictures(ScriptedViewer& viewer) : viewer_(viewer) {}
  // The next picture's description once it is painted; nothing on time-out, at the link's end or
  // when it cannot be decoded (then `error` says why).
  std::optional<tavrik_proto::video::FrameMeta> next(Duration timeout = 10s);
  const tavrik_codec::decode::ScreenDecoder& decoder() const { return decoder_; }
  // The surface holds exactly the null display's picture `sequence`.
  bool shows(std::uint64_t sequence) const;
  // Reads on until a picture shows the screen as captured, at most `most` pictures.
  bool settle(int most = 60);

  std::string error;
  bool right = false;  // the last picture showed the screen as captured
  int wrong = 0;       // pictures that did not

 private:
  ScriptedViewer& viewer_;
  tavrik_codec::decode::ScreenDecoder decoder_;
};

// The screen as the test sets it: capture that cannot start (a locked screen), and a picture
// the encoder cannot take.
struct Stage {
  std::atomic<bool> refuse_start{false};
  std::atomic<bool> spoil_pictures{false};
  std::atomic<std::uint64_t> spoiled{0};  // the sequence number of the picture spoiled last

  // Capture starts tried so far.
  std::size_t starts() const;
  bool wait_starts(std::size_t count, Duration timeout = 10s) const;
  void started();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t starts_ = 0;
};

// The error a refused start gives.
tavrik_pal::PalError locked_screen();

// The null display's capturer, with two places where a test or a benchmark changes it: before it
// starts, and each picture it gives out.
class NullCaptureWrapper : public tavrik_pal::capture::DisplayCapturer {
 public:
  std::string_view backend_name() const override { return "null"; }
  tavrik_pal::capture::CaptureCapabilities capabilities() const override { return inner_.capabilities(); }
  std::expected<std::vector<tavrik_pal::capture::CaptureTarget>, tavrik_pal::PalError> enumerate() override {
    return inner_.enumerate();
  }
  std::expected<void, tavrik_pal::PalError> select(const tavrik_pal::capture::TargetId& id) override {
    return inner_.select(id);
  }
  const tavrik_pal::capture::CaptureTarget* current_target() const override { return inner_.current_target(); }
  std::expected<void, tavrik_pal::PalError> configure(const tavrik_pal::capture::CaptureConfig& c) override {
    return inner_.configure(c);
  }
  std::expected<void, tavrik_pal::PalError> start() override;
  std::expected<tavrik_pal::capture::CaptureEvent, tavrik_pal::PalError> next_frame(
      std::chrono::steady_clock::duration timeout) override;
  std::expected<void, tavrik_pal::PalError> stop() override { return inner_.stop(); }
  std::expected<void, tavrik_pal::PalError> request_full_frame() override { return inner_.request_full_frame(); }
  void recycle(tavrik_pal::frame::Frame used) override { inner_.recycle(std::move(used)); }

 private:
  // An error here is what start gives instead of starting.
  virtual std::optional<tavrik_pal::PalError> refuse_start() { return std::nullopt; }
  virtual void touch(tavrik_pal::frame::Frame& picture) { (void)picture; }

  tavrik_pal::backend::null::NullCapturer inner_;
};

using CapturerMaker = std::function<std::unique_ptr<tavrik_pal::capture::DisplayCapturer>()>;

// Captures with what `make` gives; input and the clipboard come from `inner`.
std::shared_ptr<tavrik_pal::PlatformBackend> capture_backend(std::shared_ptr<const tavrik_pal::PlatformBackend> inner,
                                                             CapturerMaker make);

// Captures the null display through `stage`; input and the clipboard come from `inner`.
std::shared_ptr<tavrik_pal::PlatformBackend> stage_backend(std::shared_ptr<const tavrik_pal::PlatformBackend> inner,
                                                           std::shared_ptr<Stage> stage);

}  // namespace tavrik_session::testing
