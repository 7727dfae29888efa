#pragma once
// One captured picture: its pixels, where they are, their damage and when they were taken.

#include <chrono>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavrik-pal/damage.hpp"
#include "tavrik-pal/rect.hpp"

namespace tavrik_pal::frame {

// Byte order of one 4-byte pixel. Room is left for more formats; the codec takes only these two.
enum class PixelFormat : std::uint8_t {
  Bgra8 = 0,  // blue, green, red, alpha
  Rgba8 = 1,  // red, green, blue, alpha
};

// Where the pixels are.
struct FrameStorage {
  // In memory: row r begins at byte r × stride and holds width pixels of 4 bytes.
  struct Cpu {
    std::vector<std::uint8_t> bytes;
    std::uint64_t stride = 0;  // at least width × 4
    friend bool operator==(const Cpu&, const Cpu&) = default;
  };
  // In graphics memory; must be downloaded before anything can read it. No backend here makes one.
  struct Device {
    std::uint64_t handle = 0;
    friend bool operator==(const Device&, const Device&) = default;
  };

  using Value = std::variant<Cpu, Device>;
  static_assert(std::variant_size_v<Value> == 2);
  Value value;

  FrameStorage() : value(Cpu{}) {}
  template <class Kind>
    requires(!std::is_same_v<std::remove_cvref_t<Kind>, FrameStorage> && std::is_constructible_v<Value, Kind &&>)
  FrameStorage(Kind&& kind) : value(std::forward<Kind>(kind)) {}

  const Cpu* cpu() const { return std::get_if<Cpu>(&value); }
  Cpu* cpu() { return std::get_if<Cpu>(&value); }

  friend bool operator==(const FrameStorage&, const FrameStorage&) = default;
};

// One captured picture, owned by whoever holds it. Move it along: its pixels can be megabytes.
struct Frame {
  FrameStorage storage;
  DamageSet damage;
  std::chrono::steady_clock::time_point captured_at{};
  std::uint64_t sequence = 0;  // the capturer's running number, increasing
  Rect area;                   // width and height are the picture's size in pixels
  float scale = 1.0f;
  PixelFormat format = PixelFormat::Bgra8;

  friend bool operator==(const Frame&, const Frame&) = default;
};

}  // namespace tavrik_pal::frame
