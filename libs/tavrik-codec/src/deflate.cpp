/*
 * Wraps libdeflate for the codec. Allocation failures become std::bad_alloc, codec levels map onto
 * libdeflate's levels, and decompression results fold into three outcomes that the decoder acts
 * on.
 */
#include "deflate.hpp"

#include <new>

namespace tavrik_codec::detail {

Compressor make_compressor(std::uint8_t level) {
  // Levels 0 to 9 pass through unchanged; 10 and anything above it become libdeflate's 12.
  const int mapped = level >= 10 ? 12 : level;
  Compressor c(libdeflate_alloc_compressor(mapped));
  if (!c) throw std::bad_alloc();  // libdeflate fails only when memory runs out
  return c;
}

Decompressor make_decompressor() {
  Decompressor d(libdeflate_alloc_decompressor());
  if (!d) throw std::bad_alloc();
  return d;
}

Inflated inflate(libdeflate_decompressor* d, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                 std::size_t& produced) {
  std::size_t in_used = 0;
  produced = 0;
  // in_used is read but never checked, so bytes after the stream's final block are accepted.
  switch (libdeflate_deflate_decompress_ex(d, in.data(), in.size(), out.data(), out.size(), &in_used, &produced)) {
    case LIBDEFLATE_SUCCESS: return Inflated::Ok;
    // Every other result, such as invalid data, becomes Bad.
    case LIBDEFLATE_INSUFFICIENT_SPACE: return Inflated::Overflow;
    default: return Inflated::Bad;
  }
}

std::string describe_bad_stream() { return "the compressed data is not a valid raw DEFLATE stream"; }

}  // namespace tavrik_codec::detail
