/*
 * Turns each CodecError alternative into a one-line message. CodecError::text hands the error's
 * variant to std::visit with a visitor that has one overload per alternative.
 */
#include "tavrik-codec/error.hpp"

namespace tavrik_codec::wire {

namespace {

// std::visit needs an overload for every alternative, so adding one to CodecError without adding
// its text here fails to compile.
struct Texts {
  std::string operator()(const CodecError::NotAFrame&) const { return "not a Tavrik screen codec frame"; }
  std::string operator()(const CodecError::Truncated& e) const {
    // Truncated{"palette", 64, 10} reads "truncated reading palette: need 64 bytes, have 10".
    return fmt::format("truncated reading {}: need {} bytes, have {}", e.what, e.need, e.have);
  }
  std::string operator()(const CodecError::Malformed& e) const {
    return fmt::format("malformed field `{}`: {}", e.field, e.reason);
  }
  std::string operator()(const CodecError::OutOfBounds& e) const {
    return fmt::format("tile at ({},{}) lies outside a {}x{} surface", e.x, e.y, e.width, e.height);
  }
  std::string operator()(const CodecError::Decompress& e) const {
    return fmt::format("decompression failed: {}", e.detail);
  }
  std::string operator()(const CodecError::UnsupportedFormat& e) const {
    return fmt::format("pixel format {} is not supported by this codec", e.text);
  }
};

}  // namespace

std::string CodecError::text() const { return std::visit(Texts{}, value); }

}  // namespace tavrik_codec::wire
