/*
 * Reads every record of a recording through one screen decoder in file order and totals what it
 * finds in a Playback: frames, self-contained frames, decode failures, payload bytes and the last
 * stamp. It also copies the decoder's surface for the one frame a Keep asks for. summary_lines
 * turns a finished Playback into the report rows. ending_problem turns its RecordsEnd into the
 * failure text for a file that did not end cleanly, and bitmap_of turns the kept Picture into
 * bitmap file bytes. These three only read what play_frames filled in, so it runs first.
 */
#include "playback.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "bitmap.hpp"
#include "format.hpp"
#include "tavrik-codec/decoder.hpp"
#include "tavrik-base/text.hpp"

namespace tavrik::play {
namespace {

std::string row(std::string_view label, std::string_view value) {
  return format::labelled(label, value, format::kBannerColumn);
}

using tavrik_session::recording::RecordsEnd;

// Whole seconds plus the remaining milliseconds, in 32-bit floating point.
float seconds_of(std::uint32_t millis) {
  // The whole seconds, at most about 4.3 million, stay exact as a float, and only the remainder is
  // a fraction: 61500 ms gives 61 + 0.5 = 61.5.
  return static_cast<float>(millis / 1000) + static_cast<float>(millis % 1000) / 1000.0f;
}

}  // namespace

Playback play_frames(tavrik_session::recording::Stream& stream, const Keep& keep,
                     const std::function<void(const std::string&)>& first_failure) {
  Playback playback;
  tavrik_codec::decode::ScreenDecoder decoder;
  // The loop ends only when read_record fails. That error records whether the file ended cleanly,
  // was cut short, held a record that was too long, or could not be read, and it is kept in `end`
  // for the summary and ending_problem.
  for (;;) {
    auto record = tavrik_session::recording::read_record(stream);
    if (!record) {
      playback.end = std::move(record.error());
      break;
    }
    // Counted before decoding, so `frames` includes records the decoder refuses, and `failures` is
    // a part of it.
    ++playback.frames;
    if (record->self_contained()) ++playback.stand_alone;
    // The last record's stamp replaces any earlier one, so the reported length is the final
    // record's stamp, not the largest.
    playback.last_stamp = record->millis;
    if (auto decoded = decoder.decode(record->payload); decoded) {
      playback.size.emplace(decoder.width(), decoder.height());
      // With a time, the first decoded frame stamped at or after it wins and later ones are
      // skipped once `kept` is set. Without one, every decoded frame is wanted, so the last one
      // overwrites the rest. For example, --at 2.5 gives 2500 ms, and frames at 2400, 2600 and
      // 2800 keep 2600.
      const bool wanted = keep.at_millis ? !playback.kept && static_cast<float>(record->millis) >= *keep.at_millis
                                         : true;
      if (keep.save && wanted) {
        if (!playback.kept) playback.kept.emplace();
        // The surface is copied here so the kept picture shows this frame and not what the decoder
        // holds after later records.
        playback.kept->pixels.assign(decoder.surface().begin(), decoder.surface().end());
        playback.kept->width = decoder.width();
        playback.kept->height = decoder.height();
      }
    } else if (++playback.failures == 1) {
      first_failure(fmt::format("  frame {} would not decode: {}", playback.frames, decoded.error().text()));
    }
    playback.bytes += record->payload.size();
  }
  // When the stream cannot report its size, value_or(0) leaves the read position as the length.
  playback.on_disk = std::max(stream.size().value_or(0), stream.position());
  return playback;
}

std::vector<std::string> summary_lines(const Playback& p) {
  std::vector<std::string> lines{row("frames", fmt::format("{}, of which {} stand alone", p.frames, p.stand_alone))};
  if (p.size) lines.push_back(row("screen", fmt::format("{}x{}", p.size->first, p.size->second)));
  const float seconds = seconds_of(p.last_stamp);
  lines.push_back(row("length", format::fixed(seconds, 1) + " s"));
  lines.push_back(row("on disk", fmt::format("{} KB", p.on_disk / 1024)));
  // Rates are skipped for an empty recording or a zero length, so there is no division by zero.
  if (p.frames != 0 && seconds > 0.0f) {
    const float per_second = static_cast<float>(p.frames) / seconds;
    const float kbits = static_cast<float>(p.bytes) * 8.0f / 1000.0f / seconds;
    lines.push_back(row("average", fmt::format("{} frames a second, {} kbit/s", format::fixed(per_second, 1),
                                               format::fixed(kbits, 0))));
  }
  const bool whole = p.end.kind == RecordsEnd::Kind::Clean;
  if (p.failures != 0) {
    lines.push_back(row("decoded", tavrik_base::count_of(p.failures, "frame", "frames") + " would not decode"));
  } else {
    lines.push_back(row("decoded", whole ? "every frame, with nothing left over" : "every whole frame"));
  }
  // Only these two endings leave bytes to count. An unreadable file is reported by ending_problem
  // instead.
  if (p.end.kind == RecordsEnd::Kind::CutShort || p.end.kind == RecordsEnd::Kind::TooLong) {
    lines.push_back(row("left over", tavrik_base::count_of(p.end.left_over, "byte", "bytes") + " after the last whole frame"));
  }
  lines.emplace_back();
  return lines;
}

std::optional<std::string> ending_problem(std::string_view path, const RecordsEnd& end) {
  switch (end.kind) {
    case RecordsEnd::Kind::Clean: break;
    case RecordsEnd::Kind::CutShort:
      return fmt::format("{} ends inside a record: {} after its last whole frame are left over", path,
                         tavrik_base::count_of(end.left_over, "byte", "bytes"));
    case RecordsEnd::Kind::TooLong:
      return fmt::format("{} holds a record of {} bytes, more than any frame can be, so the {} from it on were not read",
                         path, end.length, tavrik_base::count_of(end.left_over, "byte", "bytes"));
    case RecordsEnd::Kind::Unreadable: return fmt::format("{} could not be read: {}", path, end.error);
  }
  // Reached only for a clean end.
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> bitmap_of(const Picture& picture) {
  // The stride is width × 4, computed in 64 bits so it cannot wrap. Rows are written bottom-up,
  // and the alpha byte is kept as decoded.
  return bitmap::file_bytes(picture.pixels, std::uint64_t{picture.width} * 4, picture.width, picture.height,
                            bitmap::Rows::BottomUp, bitmap::Alpha::AsItIs);
}

}  // namespace tavrik::play
