// `tavrik probe`: runs the capture pipeline for a few seconds, puts every delivered frame through
// the screen codec and back, and reports what it measured. Loads nothing, needs no peer.

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "display_choice.hpp"
#include "tavrik-cli/console.hpp"
#include "probe.hpp"
#include "tavrik-codec/decoder.hpp"
#include "tavrik-codec/encoder.hpp"
#include "tavrik-pal/backend.hpp"
#include "tavrik-pal/pipeline.hpp"

namespace tavrik {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long each wait for an event lasts. With no events, the loop can run past the deadline by at
// most about this much.
constexpr auto kEventWait = 200ms;
constexpr std::uint8_t kTileShift = 6;
constexpr std::uint8_t kLevel = 1;

// A copy of the last CPU-side frame, kept so --save can write it after the capture loop has
// finished.
struct LastFrame {
  std::vector<std::uint8_t> bytes;
  std::uint64_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The fraction of the screen area that the damage covers. Overlaps are counted twice, so it can
// exceed 1: two full-screen rects on a 100x100 screen give 20000 / 10000 = 2.0.
float damage_fraction(const tavrik_pal::frame::DamageSet& damage, float screen_area) {
  if (damage.whole) return 1.0f;
  float covered = 0.0f;  // overlapping rectangles count twice
  for (const auto& rect : damage.rects) covered += static_cast<float>(rect.width) * static_cast<float>(rect.height);
  return covered / screen_area;
}

// Encode, decode and compare one frame, counting what happened.
void through_codec(const ProbeOptions& options, const tavrik_pal::frame::Frame& frame,
                   tavrik_codec::encode::ScreenEncoder& encoder, tavrik_codec::decode::ScreenDecoder& decoder,
                   ProbeRun& run) {
  // When encoding fails, the message is recorded and decoding is skipped, so the times and byte
  // counts cover only frames that encoded.
  auto encoded = encoder.encode(frame);
  if (!encoded) {
    run.failures.push_back("encode: " + encoded.error().text());
    return;
  }
  run.encode_times.push_back(encoded->encode_micros);
  run.raw_bytes += encoded->raw_bytes;
  run.wire_bytes += encoded->bytes.size();
  auto decoded = decoder.decode(encoded->bytes);
  if (!decoded) {
    run.failures.push_back("decode: " + decoded.error().text());
    return;
  }
  run.decode_times.push_back(decoded->decode_micros);
  // The lossless check needs pixels in CPU memory and a complete decoder surface. Frames without
  // CPU pixels are never compared, and they do not count as mismatches.
  const auto* pixels = frame.storage.cpu();
  if (options.verify && pixels != nullptr && decoder.complete() &&
      !surfaces_match(decoder.surface(), pixels->bytes, pixels->stride, frame.area.width, frame.area.height)) {
    ++run.mismatches;
  }
}

}  // namespace

// Caps the deadline at the clock's maximum instead of overflowing: if `seconds` is at least the
// whole seconds left before time_point::max(), max() is returned.
Clock::time_point probe_deadline(Clock::time_point start, std::uint64_t seconds) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count();
  if (seconds >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return start + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// Each setup step, from backend to capturer, display and pipeline, returns its error at once,
// before anything is printed except by the steps that succeeded.
Outcome cmd_probe(Words words) {
  auto parsed = parse_probe_options(words);
  if (!parsed) return std::unexpected(parsed.error());
  const ProbeOptions& options = *parsed;

  auto backend = tavrik_pal::default_backend();
  if (!backend) return failure(backend.error().text());
  auto capturer = (*backend)->open_capturer();
  if (!capturer) return failure(capturer.error().text());
  auto targets = (*capturer)->enumerate();
  if (!targets) return failure(targets.error().text());
  auto chosen = choose_display(*targets, options.display);
  if (!chosen) return std::unexpected(chosen.error());
  const auto* target = &*chosen;

  console::linef("probing {} on {} for {}s at up to {} fps", (*capturer)->backend_name(), target->id.text(),
                 options.seconds, options.fps);
  console::line();

  tavrik_pal::capture::CaptureConfig config;
  config.max_fps = options.fps;
  auto pipeline = tavrik_pal::pipeline::CapturePipeline::start(std::move(*capturer), target->id, config);
  if (!pipeline) return failure(pipeline.error().text());

  // Taken after the pipeline has started, so the probe time does not include setup.
  const auto deadline = probe_deadline(Clock::now(), options.seconds);
  tavrik_codec::encode::ScreenEncoder encoder(kTileShift, kLevel);
  tavrik_codec::decode::ScreenDecoder decoder;
  // Clamped to at least 1, so damage_fraction never divides by zero when a display reports a zero
  // size.
  const float screen_area =
      std::max(1.0f, static_cast<float>(target->bounds.width) * static_cast<float>(target->bounds.height));

  ProbeRun run;
  std::optional<LastFrame> last;
  // Runs until the deadline or a Stopped event. Cursor, recovery and empty events are counted or
  // skipped without touching the codec.
  while (Clock::now() < deadline) {
    auto event = pipeline->next_event(kEventWait);
    if (event.is<tavrik_pal::pipeline::PipelineEvent::Nothing>()) continue;
    if (event.is<tavrik_pal::pipeline::PipelineEvent::Cursor>()) {
      ++run.cursor_updates;
      continue;
    }
    if (const auto* note = event.as<tavrik_pal::pipeline::PipelineEvent::Recovered>()) {
      console::linef("  recovered: {}", note->text);
      ++run.recovery_notes;
      continue;
    }
    if (const auto* stopped = event.as<tavrik_pal::pipeline::PipelineEvent::Stopped>()) {
      // A capture that stops with an error fails the command before any report is printed.
      if (stopped->error) return failure("capture stopped: " + *stopped->error);
      console::line("  capture stopped cleanly");
      break;
    }
    auto* delivered = event.as<tavrik_pal::pipeline::PipelineEvent::Frame>();
    // Any other event kind is ignored.
    if (delivered == nullptr) continue;
    const tavrik_pal::frame::Frame& frame = delivered->frame;

    const auto now = Clock::now();
    // A capture time in the future would make the unsigned latency wrap, so it counts as 0 µs
    // instead.
    run.latencies.push_back(frame.captured_at > now ? 0
                                                    : static_cast<std::uint64_t>(
                                                          std::chrono::duration_cast<std::chrono::microseconds>(
                                                              now - frame.captured_at)
                                                              .count()));
    run.damage.push_back(damage_fraction(frame.damage, screen_area));
    const auto* pixels = frame.storage.cpu();
    if (pixels != nullptr) run.pixel_bytes += pixels->bytes.size();
    // The same encoder and decoder are used for every frame, so each encode and decode follows the
    // previous one.
    if (options.codec) through_codec(options, frame, encoder, decoder, run);
    if (options.save && pixels != nullptr) {
      // Replaced on every CPU frame, so only the last one delivered before the loop ended is
      // written.
      last = LastFrame{pixels->bytes, pixels->stride, frame.area.width, frame.area.height};
    }
  }

  // Read after the loop, while the pipeline is still alive, so the counts cover the whole probe.
  const auto stats = pipeline->stats().load();
  const auto& totals = encoder.totals();
  const ProbeCounts counts{stats.captured, stats.delivered, stats.dropped, stats.idle, stats.recoveries};
  const ProbeTiles tiles{totals.tiles,      totals.solid,     totals.palette16, totals.palette256,
                         totals.raw,        totals.raw_bytes, totals.wire_bytes};
  for (const std::string& line : probe_report(options, run, counts, tiles)) console::line(line);

  // If no CPU frame arrived, nothing is saved, and the command still succeeds.
  if (options.save && last) {
    auto written = write_bmp(*options.save, last->bytes, last->stride, last->width, last->height);
    if (!written) return failure(fmt::format("{} could not be written: {}", *options.save, written.error().text()));
    console::line();
    console::linef("  wrote {}, {}x{}", *options.save, last->width, last->height);
  }
  return {};
}

}  // namespace tavrik
