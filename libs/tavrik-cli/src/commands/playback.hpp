#pragma once
// What `tavrik play` does with a recording once its header is read: every frame through one
// screen decoder, in file order, with the counts the report shows and the frame `--save` keeps.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-session/recording/reader.hpp"

namespace tavrik::play {

// Which frame to keep: none, the last that decoded, or the first that decoded stamped at or
// after `at_millis`.
struct Keep {
  bool save = false;
  std::optional<float> at_millis;
};

struct Picture {
  std::vector<std::uint8_t> pixels;  // rows of width × 4 bytes, top row first
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Playback {
  std::uint64_t frames = 0;       // records read whole
  std::uint64_t stand_alone = 0;  // of which marked self-contained
  std::uint64_t failures = 0;     // of which the decoder refused
  std::uint64_t bytes = 0;        // their payloads
  std::uint32_t last_stamp = 0;   // milliseconds
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // after the last frame that decoded
  std::optional<Picture> kept;
  tavrik_session::recording::RecordsEnd end;  // why the records stopped
  std::uint64_t on_disk = 0;                  // the file's length
};

// Reads records to the first that cannot be read whole. `first_failure` gets the line that
// reports the first frame the decoder refused.
Playback play_frames(tavrik_session::recording::Stream& stream, const Keep& keep,
                     const std::function<void(const std::string&)>& first_failure);

// The summary lines, from "frames" to the empty line that ends them.
std::vector<std::string> summary_lines(const Playback& playback);

// Why a recording that did not end where a record ends is not whole, naming it by `path`; nothing
// when it ended cleanly.
std::optional<std::string> ending_problem(std::string_view path, const tavrik_session::recording::RecordsEnd& end);

// The bitmap of a kept frame: 54-byte header, rows from the bottom up, each pixel's four bytes as
// they were decoded. Nothing when it is too large for the format.
std::optional<std::vector<std::uint8_t>> bitmap_of(const Picture& picture);

}  // namespace tavrik::play
