#pragma once
// Owning handles for libdeflate's one-shot compressors and decompressor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <libdeflate.h>

namespace tavrik_codec::detail {

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;
using Decompressor = std::unique_ptr<libdeflate_decompressor, DecompressorFree>;

// A compressor for a level on the codec's scale, 0 to 10 (10 is libdeflate's 12).
Compressor make_compressor(std::uint8_t level);
Decompressor make_decompressor();

enum class Inflated {
  Ok,        // `produced` bytes written
  Overflow,  // the stream holds more than the room given; the room is full of valid output
  Bad,       // not valid raw DEFLATE
};

// Inflates a raw DEFLATE stream into `out`. Bytes after the stream's last block are ignored.
Inflated inflate(libdeflate_decompressor* d, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                 std::size_t& produced);

// The detail text of a Decompress error.
std::string describe_bad_stream();

}  // namespace tavrik_codec::detail
