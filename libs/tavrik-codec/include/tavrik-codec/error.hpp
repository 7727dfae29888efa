/*
 * Gathers every way a codec frame can fail to decode or encode into one variant-backed value that
 * can be compared, told apart by index and turned into a sentence with text(). fmt prints it as
 * that sentence.
 */
#pragma once
// The codec's one error type, with the sentence each kind shows.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tavrik-base/alternatives.hpp"

namespace tavrik_codec::wire {

struct CodecError : tavrik_base::Alternatives<CodecError> {
  struct NotAFrame {
    friend bool operator==(const NotAFrame&, const NotAFrame&) = default;
  };
  // The read of `what` needed `need` units but only `have` were left, so `have` is below `need`
  // whenever this is built from a short read.
  struct Truncated {
    std::string what;  // the field being read
    std::uint64_t need = 0;
    std::uint64_t have = 0;
    friend bool operator==(const Truncated&, const Truncated&) = default;
  };
  struct Malformed {
    std::string field;
    std::string reason;
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  struct OutOfBounds {
    std::uint16_t x = 0, y = 0;           // the tile's corner
    std::uint16_t width = 0, height = 0;  // the surface's size
    friend bool operator==(const OutOfBounds&, const OutOfBounds&) = default;
  };
  struct Decompress {
    std::string detail;
    friend bool operator==(const Decompress&, const Decompress&) = default;
  };
  struct UnsupportedFormat {
    std::string text;
    friend bool operator==(const UnsupportedFormat&, const UnsupportedFormat&) = default;
  };

  using Value = std::variant<NotAFrame, Truncated, Malformed, OutOfBounds, Decompress, UnsupportedFormat>;
  // Pins the number of kinds at six, so adding or removing a kind stops the build here until this
  // count is changed too.
  static_assert(std::variant_size_v<Value> == 6);
  Value value;

  // The implicit conversion lets a bare kind such as Malformed{...} stand wherever a CodecError is
  // expected. The requires clause keeps CodecError itself out, so copies and moves use the
  // defaulted members rather than this template.
  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, CodecError> && std::is_constructible_v<Value, Kind &&>)
  CodecError(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  // This is the variant index in the order of Value: NotAFrame gives 0 and UnsupportedFormat gives
  // 5.
  std::size_t kind() const { return value.index(); }

  std::string text() const;
  friend bool operator==(const CodecError&, const CodecError&) = default;
};

}  // namespace tavrik_codec::wire

namespace tavrik_codec {
using wire::CodecError;
}

template <>
struct fmt::formatter<tavrik_codec::wire::CodecError> : fmt::formatter<std::string_view> {
  // Passing text() to the string_view formatter lets width and alignment specs apply to the
  // sentence.
  auto format(const tavrik_codec::wire::CodecError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
