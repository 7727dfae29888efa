// `tavrik play`'s reading of a recording on any bytes: a header or its error text, then the
// frames to the first that cannot be read whole, each through one decoder. The counts agree with
// one another, the first refused frame is reported once, and a kept frame and its bitmap have
// the sizes they claim.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "commands/playback.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrik_session::recording;
  auto stream = Stream::over(std::span<const std::uint8_t>(data, size));
  auto header = read_header(stream, "fuzz.tvrec");
  if (!header) return 0;

  // The last byte picks which frame to keep: the last that decodes, or the first from a time on.
  tavrik::play::Keep keep{true, std::nullopt};
  if (size > 0 && (data[size - 1] & 1) != 0) keep.at_millis = static_cast<float>(data[size - 1]) * 8.0f;
  int reported = 0;
  const auto played = tavrik::play::play_frames(stream, keep, [&](const std::string& line) {
    check(line.starts_with("  frame "));
    ++reported;
  });
  check(reported == (played.failures == 0 ? 0 : 1));
  check(played.stand_alone <= played.frames && played.failures <= played.frames);
  check(!played.kept || played.size);
  if (played.kept) {
    const auto& kept = *played.kept;
    check(kept.pixels.size() == std::size_t{kept.width} * kept.height * 4);
    if (auto bitmap = tavrik::play::bitmap_of(kept)) check(bitmap->size() == 54 + kept.pixels.size());
  }
  check(!tavrik::play::summary_lines(played).empty());
  return 0;
}
