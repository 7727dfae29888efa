// Pictures find their way back to the capturer: those the consumer is done with, those dropped for
// pacing and those replaced in the mailbox; and a capturer that answers at once is not asked
// faster than pictures can be delivered.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "tavrik-pal/null_backend.hpp"
#include "tavrik-pal/pipeline.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_pal::PalError;
using tavrik_pal::backend::null::NullCapturer;
using tavrik_pal::capture::CaptureConfig;
using tavrik_pal::capture::CaptureEvent;
using tavrik_pal::capture::TargetId;
using tavrik_pal::pipeline::CapturePipeline;
using tavrik_pal::pipeline::PipelineEvent;
using Clock = std::chrono::steady_clock;

struct Tally {
  std::atomic<std::uint64_t> calls{0}, recycled{0};
};

// The null capturer, counting what the pipeline asks of it.
class Counting final : public tavrik_pal::capture::DisplayCapturer {
 public:
  explicit Counting(std::shared_ptr<Tally> tally) : tally_(std::move(tally)) {}
  std::string_view backend_name() const override { return inner_.backend_name(); }
  tavrik_pal::capture::CaptureCapabilities capabilities() const override { return inner_.capabilities(); }
  std::expected<std::vector<tavrik_pal::capture::CaptureTarget>, PalError> enumerate() override {
    return inner_.enumerate();
  }
  std::expected<void, PalError> select(const TargetId& id) override { return inner_.select(id); }
  const tavrik_pal::capture::CaptureTarget* current_target() const override { return inner_.current_target(); }
  std::expected<void, PalError> configure(const CaptureConfig& c) override { return inner_.configure(c); }
  std::expected<void, PalError> start() override { return inner_.start(); }
  std::expected<void, PalError> stop() override { return inner_.stop(); }
  std::expected<void, PalError> request_full_frame() override { return inner_.request_full_frame(); }
  std::expected<CaptureEvent, PalError> next_frame(Clock::duration wait) override {
    tally_->calls.fetch_add(1);
    return inner_.next_frame(wait);
  }
  void recycle(tavrik_pal::frame::Frame used) override {
    tally_->recycled.fetch_add(1);
    inner_.recycle(std::move(used));
  }

 private:
  NullCapturer inner_;
  std::shared_ptr<Tally> tally_;
};

// Background everywhere but the square of the picture the sequence number says.
bool is_null_picture(const tavrik_pal::frame::Frame& f) {
  const auto k = static_cast<std::uint32_t>(f.sequence - f.sequence / 10);
  const std::uint32_t sx = (8u * k) % 1856, sy = (4u * k) % 1016;
  const auto& bytes = f.storage.cpu()->bytes;
  static constexpr std::uint8_t kBlue[4] = {0xF0, 0x80, 0x20, 0xFF}, kGrey[4] = {0x20, 0x20, 0x20, 0x20};
  for (std::uint32_t y = 0; y < 1080; ++y) {
    for (std::uint32_t x = 0; x < 1920; ++x) {
      const bool in = x >= sx && x < sx + 64 && y >= sy && y < sy + 64;
      if (std::memcmp(bytes.data() + (std::size_t{y} * 1920 + x) * 4, in ? kBlue : kGrey, 4) != 0) return false;
    }
  }
  return true;
}

TEST(CapturePipelineRecycling, PicturesComeBackAndStayExact) {
  auto tally = std::make_shared<Tally>();
  CaptureConfig config;
  config.max_fps = 60;
  const auto started = Clock::now();
  {
    auto pipeline = CapturePipeline::start(std::make_unique<Counting>(tally), TargetId{"null:display:0"}, config);
    ASSERT_TRUE(pipeline);
    int pictures = 0;
    const auto deadline = Clock::now() + 30s;
    while (pictures < 12 && Clock::now() < deadline) {
      auto event = pipeline->next_event(100ms);
      auto* delivered = event.as<PipelineEvent::Frame>();
      if (delivered == nullptr) continue;
      ASSERT_TRUE(is_null_picture(delivered->frame)) << "sequence " << delivered->frame.sequence;
      pipeline->recycle(std::move(delivered->frame));
      ++pictures;
    }
    ASSERT_EQ(pictures, 12);
  }  // dropping the pipeline stops and joins the capture thread
  const auto elapsed = Clock::now() - started;

  // Every picture made was handed back, but for those still on their way when capture stopped.
  const std::uint64_t calls = tally->calls.load(), made = calls - calls / 10;
  EXPECT_GE(tally->recycled.load() + 4, made);
  // At most two pictures and a pointer update per interval of 1/60 s, however fast the capturer
  // answers: one delivered, one dropped, then a pause until the interval is over.
  const auto intervals = static_cast<std::uint64_t>(elapsed / (1000ms / 60)) + 1;
  EXPECT_LE(calls, 3 * intervals) << "over " << intervals << " intervals";
}

}  // namespace
