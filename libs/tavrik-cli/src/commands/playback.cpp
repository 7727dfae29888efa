#include "playback.hpp"

#include <fmt/format.h>

#include "bitmap.hpp"
#include "format.hpp"
#include "tavrik-codec/decoder.hpp"

namespace tavrik::play {
namespace {

std::string row(std::string_view label, std::string_view value) {
  return format::labelled(label, value, format::kBannerColumn);
}

// Whole seconds plus the remaining milliseconds, in 32-bit floating point.
float seconds_of(std::uint32_t millis) {
  return static_cast<float>(millis / 1000) + static_cast<float>(millis % 1000) / 1000.0f;
}

}  // namespace

Playback play_frames(tavrik_session::recording::Stream& stream, const Keep& keep,
                     const std::function<void(const std::string&)>& first_failure) {
  Playback playback;
  tavrik_codec::decode::ScreenDecoder decoder;
  while (auto record = tavrik_session::recording::next_record(stream)) {
    ++playback.frames;
    if (record->self_contained()) ++playback.stand_alone;
    playback.last_stamp = record->millis;
    if (auto decoded = decoder.decode(record->payload); decoded) {
      playback.size.emplace(decoder.width(), decoder.height());
      const bool wanted = keep.at_millis ? !playback.kept && static_cast<float>(record->millis) >= *keep.at_millis
                                         : true;
      if (keep.save && wanted) {
        if (!playback.kept) playback.kept.emplace();
        playback.kept->pixels.assign(decoder.surface().begin(), decoder.surface().end());
        playback.kept->width = decoder.width();
        playback.kept->height = decoder.height();
      }
    } else if (++playback.failures == 1) {
      first_failure(fmt::format("  frame {} would not decode: {}", playback.frames, decoded.error().text()));
    }
    playback.bytes += record->payload.size();
  }
  return playback;
}

std::vector<std::string> summary_lines(const Playback& p) {
  std::vector<std::string> lines{row("frames", fmt::format("{}, of which {} stand alone", p.frames, p.stand_alone))};
  if (p.size) lines.push_back(row("screen", fmt::format("{}x{}", p.size->first, p.size->second)));
  const float seconds = seconds_of(p.last_stamp);
  lines.push_back(row("length", format::fixed(seconds, 1) + " s"));
  lines.push_back(row("on disk", fmt::format("{} KB", p.bytes / 1024)));
  if (p.frames != 0 && seconds > 0.0f) {
    const float per_second = static_cast<float>(p.frames) / seconds;
    const float kbits = static_cast<float>(p.bytes) * 8.0f / 1000.0f / seconds;
    lines.push_back(row("average", fmt::format("{} frames a second, {} kbit/s", format::fixed(per_second, 1),
                                               format::fixed(kbits, 0))));
  }
  lines.push_back(p.failures == 0 ? row("decoded", "every frame, with nothing left over")
                                  : row("decoded", fmt::format("{} frames would not decode", p.failures)));
  lines.emplace_back();
  return lines;
}

std::optional<std::vector<std::uint8_t>> bitmap_of(const Picture& picture) {
  return bitmap::file_bytes(picture.pixels, std::uint64_t{picture.width} * 4, picture.width, picture.height,
                            bitmap::Rows::BottomUp, bitmap::Alpha::AsItIs);
}

}  // namespace tavrik::play
