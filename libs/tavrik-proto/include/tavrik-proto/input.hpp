#pragma once
// The Input channel's wire form of the platform layer's input vocabulary. The kind is the index of
// the InputEvent variant (0 Key … 5 Text), and 6 stands for ReleaseAll.
//
// A pressed key or button travels as 1 (key flag 0x08, button state byte 1), while the platform's
// KeyState::Down is 0: the two are mapped by name here, never cast.

#include <cstdint>
#include <span>
#include <vector>

#include "tavrik-pal/input.hpp"
#include "tavrik-proto/wire.hpp"

namespace tavrik_proto::input {

inline constexpr std::uint8_t kReleaseAllKind = 6;
inline constexpr std::size_t kPositionSize = 9;

// Key flag bits.
inline constexpr std::uint8_t kKeyUsb = 0x01;
inline constexpr std::uint8_t kKeyKeysym = 0x02;
inline constexpr std::uint8_t kKeyText = 0x04;
inline constexpr std::uint8_t kKeyDown = 0x08;
inline constexpr std::uint8_t kKeyRepeat = 0x10;

// The 9-byte position: a kind byte (0 Normalized f32 f32, 1 Absolute i32 i32, 2 Relative i32 i32)
// and two 4-byte values. A normalised point is clamped into 0..1, since the receiver refuses a
// point off the surface (a pointer dragged past the window's edge); its coordinates must be finite.
void write_position(std::vector<std::uint8_t>& out, const tavrik_pal::input::PointerPosition& position);
wire::Result<tavrik_pal::input::PointerPosition> read_position(wire::Reader& reader);

// 0 Begin, 1 Update, 2 End, 3 Cancel; anything else Malformed "touch phase".
wire::Result<tavrik_pal::input::TouchPhase> phase_from_id(std::uint8_t id);

std::uint8_t kind_of(const tavrik_pal::input::InputMessage& message);

// The payload of an input message. Refused, so that nothing the receiver would refuse is sent:
// a key stroke that names no key, keysym or character; a character that is not a Unicode scalar
// value; a coordinate, scroll amount or pressure that is not finite. Normalised coordinates and
// pressure are clamped into 0..1; texts are cut at 4096 bytes.
wire::Result<std::vector<std::uint8_t>> encode_input(const tavrik_pal::input::InputMessage& message);

// Decodes one Input payload of the given kind (a kind above 6 gives UnknownKind).
wire::Result<tavrik_pal::input::InputMessage> decode_input(std::uint8_t kind, std::span<const std::uint8_t> payload);

}  // namespace tavrik_proto::input
