// `tavrik play`: checks a recording frame by frame, reports what it holds and can write one of its
// frames out as a bitmap. Touches neither the data folder nor the network.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <filesystem>

#include "commands/same_file.hpp"
#include "playback.hpp"
#include "bitmap.hpp"
#include "commands.hpp"
#include "tavrik-cli/console.hpp"
#include "format.hpp"

namespace tavrik::play {
namespace {

struct PlayArgs {
  std::optional<std::string> path;
  std::optional<std::string> save;
  std::optional<float> at;
};

// A decimal number of seconds into the recording as a 32-bit float, with one optional "+": 0 or
// more, and finite (a frame is never stamped before the recording began).
std::optional<float> parse_seconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-' || text.front() == ' ') return std::nullopt;
  float value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::expected<PlayArgs, CommandError> parse(Words words) {
  PlayArgs args;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--save") {
      if (i + 1 >= words.size()) return std::unexpected(CommandError{"--save needs a path"});
      args.save = words[++i];
    } else if (word == "--at") {
      std::optional<float> at = i + 1 < words.size() ? parse_seconds(words[++i]) : std::nullopt;
      if (!at) return std::unexpected(CommandError{"--at needs a number of seconds, 0 or more"});
      args.at = at;
    } else if (word.size() >= 2 && word.starts_with("--")) {
      return std::unexpected(CommandError{fmt::format("unknown option `{}`", word)});
    } else if (args.path) {
      return std::unexpected(CommandError{fmt::format("unexpected `{}`", word)});
    } else {
      args.path = word;
    }
  }
  if (!args.path) return std::unexpected(CommandError{"which recording? tavrik play <file.tvrec>"});
  // Nothing but --save writes a frame out, so an --at alone would pick a frame for nothing.
  if (args.at && !args.save) {
    return std::unexpected(CommandError{"--at picks the frame that --save writes: give --save <frame.bmp> too"});
  }
  return args;
}

void print_header(const std::string& path, const tavrik_session::recording::Header& header) {
  auto row = [](std::string_view label, std::string_view value) {
    return format::labelled(label, value, format::kBannerColumn);
  };
  for (const auto& line : {
           std::string("Recording"),
           std::string(),
           row("file", path),
           row("made by", header.made_by_host() ? "the machine whose screen this is" : "the machine that was watching"),
           // The name is the other end's own choice.
           row("the other end", header.name.empty() ? std::string("not recorded") : format::printable(header.name)),
           row("format", fmt::format("version {}", header.version)),
           std::string(),
       }) {
    console::line(line);
  }
}

Outcome save(const std::string& path, const Picture& picture) {
  auto file = bitmap_of(picture);
  if (!file) return failure(fmt::format("{} could not be written: the picture is too large for a bitmap", path));
  if (auto written = bitmap::write_file(path, *file); !written) {
    return failure(fmt::format("{} could not be written: {}", path, written.error().text()));
  }
  console::linef("  wrote {}: {}x{}", path, picture.width, picture.height);
  console::line();
  return {};
}

}  // namespace

Outcome cmd_play(Words words) {
  auto args = parse(words);
  if (!args) return std::unexpected(args.error());
  const std::string& path = *args->path;
  // A bitmap saved over the recording would leave neither: refused before anything is read or
  // written, however the two are spelled.
  if (args->save && same_file(*args->save, path)) {
    return failure(fmt::format("--save {} would write the bitmap over the recording {}: give the bitmap a name of "
                               "its own",
                               *args->save, path));
  }

  // A folder opens and then fails its first read, which would blame the recording's length.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return failure(fmt::format("{} is a folder, not a recording", path));
  auto stream = tavrik_session::recording::Stream::open(path);
  if (!stream) return failure(std::move(stream.error()));
  auto header = tavrik_session::recording::read_header(*stream, path);
  if (!header) return failure(std::move(header.error()));
  print_header(path, *header);

  const Keep keep{args->save.has_value(),
                  args->at ? std::optional<float>(*args->at * 1000.0f) : std::nullopt};
  const Playback playback = play_frames(*stream, keep, [](const std::string& line) { console::line(line); });
  for (const auto& line : summary_lines(playback)) console::line(line);

  if (args->save) {
    if (!playback.kept) return failure("there was no frame to save");
    if (auto saved = save(*args->save, *playback.kept); !saved) return saved;
  }
  // A file that stops inside a record is not whole, even when every whole frame decoded.
  if (auto problem = ending_problem(path, playback.end)) return failure(std::move(*problem));
  if (playback.failures != 0) return failure("this recording is damaged");
  return {};
}

}  // namespace tavrik::play
