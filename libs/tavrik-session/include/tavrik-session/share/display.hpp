#pragma once
// The display a host shares: announced to the viewer as the only entry of its displays list, and
// the capture target the picture comes from.

#include <string>

#include "tavrik-pal/capture.hpp"
#include "tavrik-pal/rect.hpp"

namespace tavrik_session::share {

struct SharedDisplay {
  std::string id;
  std::string name;
  tavrik_pal::frame::Rect bounds;
  float scale = 1.0f;
  bool primary = false;

  static SharedDisplay from_target(const tavrik_pal::capture::CaptureTarget& target) {
    return SharedDisplay{target.id.text(), target.name, target.bounds, target.scale, target.primary};
  }

  friend bool operator==(const SharedDisplay&, const SharedDisplay&) = default;
};

}  // namespace tavrik_session::share
