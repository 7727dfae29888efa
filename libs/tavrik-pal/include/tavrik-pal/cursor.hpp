#pragma once
// The pointer as a capturer sees it; the host sends it to the viewer as a cursor message.

#include <cstdint>
#include <optional>
#include <vector>

#include "tavrik-pal/rect.hpp"

namespace tavrik_pal::capture {

// The pointer image.
struct CursorShape {
  struct Hotspot {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    friend bool operator==(const Hotspot&, const Hotspot&) = default;
  };

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Hotspot hotspot;
  std::vector<std::uint8_t> bgra;  // width × height pixels of 4 bytes: blue, green, red, alpha

  friend bool operator==(const CursorShape&, const CursorShape&) = default;
};

struct CursorState {
  frame::Point position;  // desktop pixels
  bool visible = false;
  std::optional<CursorShape> shape;
  std::uint64_t shape_id = 0;  // identifies the pointer image

  friend bool operator==(const CursorState&, const CursorState&) = default;
};

}  // namespace tavrik_pal::capture
