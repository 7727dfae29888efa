// Feeds arbitrary bytes to the screen decoder, as a peer's video frame or a recording could.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <tavrik-base/bytes.hpp>

#include "tavrik-codec/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  // Very large surfaces only cost time to clear; the checks on their size are plain comparisons.
  if (size >= 8 && std::uint64_t{tavrik_base::load_le16(data + 4)} * tavrik_base::load_le16(data + 6) > (1u << 22)) {
    return 0;
  }

  tavrik_codec::decode::ScreenDecoder decoder;
  for (int pass = 0; pass < 2; ++pass) {  // the second pass paints over a surface of the same size
    (void)decoder.decode(bytes);
    if (decoder.surface().size() != std::size_t{decoder.width()} * decoder.height() * 4) std::abort();
    if (decoder.damage().whole && !decoder.damage().rects.empty()) std::abort();
  }

  // The same bytes as one tile: a method, a size and a payload.
  if (size >= 3) {
    const std::uint32_t w = data[1] % 64 + 1, h = data[2] % 64 + 1;
    auto tile = tavrik_codec::decode::decode_tile(data[0] & 3, bytes.subspan(3), w, h);
    if (tile && tile->size() != std::size_t{w} * h * 4) std::abort();
  }
  return 0;
}
